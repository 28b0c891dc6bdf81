#!/usr/bin/env python3
# Reads a trace of trace.py and prints the calls between source files of one fetch: from the relay
# message that brings the offer (GatewaySession::ParseRelay) to the first slice (FileSender::SendSlice).
# Each trace line holds the node's own frames at the entry of a traced function; a call is a pair
# of adjacent frames in different files, counted once however many entries below it share it.
# A chain (one thread's stack from its outermost own frame) that passes through a file, leaves it
# and comes back is marked as entering that file twice. The relay's ICE candidates, the activity
# log, the reaper and the gateway's socket are left out: they are no part of the fetch.
#   analyse.py TRACE [--all]   --all: also the calls into leaf helpers (parsers, builders, accessors)
import glob, os, re, sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PATH_FILES = {os.path.basename(p) for p in glob.glob(ROOT + '/src/transfer/*.cpp')}
PATH_FILES |= {'GatewayRelay.cpp', 'RelayMessages.cpp'}
HELPERS = re.compile(r'^(PeerMessages|TransferUtil|SdpEdit|RelayMessages)\.cpp:|::(StreamId|DataChannel|Label|IceServers)$')
OFF_PATH = re.compile(r'Candidate|Abandoned|Reap|ActivityLog|HomeServerInfo|SocketSender|GatewayRequests')

def strip(s):
    prev = None
    while prev != s:
        prev = s
        s = re.sub(r'\([^()]*\)', '', s)
        s = re.sub(r'<[^<>]*>', '', s)
    s = s.replace(' const', '').replace('[abi:cxx11]', '')
    return re.sub(r'(\{lambda#?\d*\}::)?operator$', 'lambda', s)

def main():
    show_all = '--all' in sys.argv
    rows = []
    for l in open(sys.argv[1]).read().splitlines():
        if l.startswith('#'): continue
        t, _, callee, chain = l.split('\t')
        rows.append((t, strip(callee), [strip(x) for x in chain.split(';;')] if chain else []))
    start = next(i for i, r in enumerate(rows) if r[1].endswith('WebRtcManager::OnOffer'))
    # The offer's relay message on the gateway queue, and what each thread was doing then.
    t0 = rows[start][0]
    start = max(i for i in range(start) if rows[i][0] == t0 and rows[i][1].endswith('GatewaySession::ParseRelay'))
    end = next(i for i in range(start, len(rows)) if rows[i][1].endswith('FileSender::SendSlice'))
    # The relay messages on the gateway queue other than the offer (the phone's candidates).
    other_relay, segment = set(), []
    def close(seg):
        if not any(rows[j][1].endswith('WebRtcManager::OnOffer') for j in seg): other_relay.update(seg)
    for i in range(start, end + 1):
        t, callee, chain = rows[i]
        if t != t0 or not any('ParseRelay' in f for f in chain): continue
        if callee.endswith('GatewaySession::ParseRelay'):
            close(segment)
            segment = []
        segment.append(i)
    close(segment)
    last = {}  # thread -> the chain of its previous entry
    calls, reentries = [], set()
    for i, (t, callee, chain) in enumerate(rows[start:end + 1], start):
        if callee == 'MARK':
            last[t] = chain  # a worker or the callback thread starts a task: what follows is new
            continue
        # The connection's state reports only log.
        if i in other_relay or OFF_PATH.search(' '.join(chain)) or callee.endswith('::Name'): continue
        prev = last.get(t, [])
        shared = 0
        while shared < min(len(prev), len(chain)) and prev[shared] == chain[shared]: shared += 1
        last[t] = chain
        files = []
        for f in chain:
            name = f.split(':', 1)[0]
            if not files or files[-1] != name: files.append(name)
        twice = len(files) != len(set(files))
        for k in range(max(shared, 1), len(chain)):
            a, b = chain[k - 1], chain[k]
            fa, fb = a.split(':', 1)[0], b.split(':', 1)[0]
            if fa == fb or fb not in PATH_FILES: continue
            helper = bool(HELPERS.search(b))
            if helper and not show_all: continue
            calls.append((t, a, b, helper))
            if twice: reentries.add(' > '.join(files))
        if chain and shared == 0 and chain[0].split(':', 1)[0] in PATH_FILES and len(chain) > 1 and \
                not re.search(r'::Run$', chain[1]):
            # Entered from the network library or a worker that is not the node's own code.
            calls.append((t, '(rtc)', chain[0], False))
    for n, (t, a, b, helper) in enumerate(calls, 1):
        print('%3d  t%-3s %s -> %s%s' % (n, t, a, b, '   [helper]' if helper else ''))
    files = sorted({b.split(':', 1)[0] for _, _, b, _ in calls})
    print('%d calls into %d files: %s' % (len(calls), len(files), ', '.join(files)))
    for r in sorted(reentries): print('enters a file twice: ' + r)
    if not reentries: print('no chain enters a file twice')

main()
