# gdb script: records every entry into a function of src/transfer and of the gateway's relay files,
# with the node's own frames (src/, not src/rtc) on the stack at that moment, one line per entry:
#   thread <TAB> nearest own caller <TAB> the function entered <TAB> own frames, outermost first
# and a MARK line where a worker or rtc's callback thread starts a task. Run by scripts/callpath.
import gdb, os, glob
OUT = open(os.environ['CALLPATH_OUT'], 'a', buffering=1)
SRC = os.environ['CALLPATH_SRC']
files = sorted(glob.glob(SRC + '/src/transfer/*.cpp')) + [SRC + '/src/gateway/' + f for f in
        ('GatewaySession.cpp', 'GatewayActions.cpp', 'GatewayRelay.cpp', 'GatewayRequests.cpp', 'RelayMessages.cpp')]
gdb.execute('set pagination off')
gdb.execute('set confirm off')
gdb.execute('set breakpoint pending on')
for sig in ('SIGPIPE', 'SIGUSR1', 'SIGUSR2', 'SIG32', 'SIG33', 'SIG34'):
    try: gdb.execute('handle %s nostop noprint pass' % sig)
    except gdb.error: pass

def own(frame):
    sal = frame.find_sal()
    if sal is None or sal.symtab is None: return False
    f = sal.symtab.filename
    return '/src/' in f and '/src/rtc/' not in f

def where(frame):
    sal = frame.find_sal()
    name = frame.name() or '?'
    return '%s:%s' % (os.path.basename(sal.symtab.filename) if sal and sal.symtab else '?', name)

def own_chain():
    chain = []
    g = gdb.newest_frame()
    while g is not None:
        if own(g): chain.append(where(g))
        g = g.older()
    chain.reverse()
    return chain

# Where a worker or the callback thread starts one task: the calls below it are new ones.
class Mark(gdb.Breakpoint):
    def stop(self):
        OUT.write('%d\tMARK\t\t%s\n' % (gdb.selected_thread().num, ';;'.join(own_chain())))
        return False

class Trace(gdb.Breakpoint):
    def stop(self):
        f = gdb.newest_frame()
        c = f.older()
        while c is not None and not own(c): c = c.older()
        OUT.write('%d\t%s\t%s\t%s\n' % (gdb.selected_thread().num, where(c) if c else '-', where(f),
                                        ';;'.join(own_chain())))
        return False

# The lines where a worker or rtc's callback thread runs one task.
MARKS = []
for rel, text in (('src/transfer/PeerQueues.cpp', 'task();'), ('src/transfer/SliceSender.cpp', 'task();'),
                  ('src/transfer/SliceSender.cpp', 'step = (*it)();'),
                  ('src/rtc/impl/dispatcher.cpp', 'for (auto& task : tasks) guarded')):
    for no, line in enumerate(open(os.path.join(SRC, rel)), 1):
        if text in line: MARKS.append('%s:%d' % (os.path.basename(rel), no))
gdb.execute('starti', to_string=True)
# Every function of those files, as rbreak finds them, re-made as tracing breakpoints.
specs = []
for path in files:
    if not os.path.exists(path): continue
    gdb.execute('rbreak %s:.' % os.path.basename(path), to_string=True)
    for bp in gdb.breakpoints() or ():
        for loc in bp.locations:
            specs.append('*%#x' % loc.address)
        bp.delete()
n = 0
for spec in specs:
    try:
        Trace(spec, internal=True); n += 1
    except gdb.error:
        pass
for spec in MARKS:
    try: Mark(spec, internal=True)
    except gdb.error as e: OUT.write('# mark %s: %s\n' % (spec, e))
OUT.write('# %d breakpoints\n' % n)
gdb.execute('continue')
