'use strict';
// A one-line progress bar on a terminal (stderr); silent when stderr is not a terminal.
function human(n) {
  const units = ['B', 'KB', 'MB', 'GB'];
  let i = 0;
  let x = n;
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024;
    i++;
  }
  return `${i ? x.toFixed(1) : x} ${units[i]}`;
}

function progressBar(label, { stream = process.stderr, enabled = stream.isTTY } = {}) {
  let last = 0;
  const width = 30;
  const update = (done, total) => {
    if (!enabled) return;
    const now = Date.now();
    if (done < total && now - last < 100) return;
    last = now;
    const frac = total > 0 ? Math.min(1, done / total) : 1;
    const fill = Math.round(frac * width);
    stream.write(`\r${label} [${'#'.repeat(fill)}${' '.repeat(width - fill)}] ${String(Math.floor(frac * 100)).padStart(3)}% ${human(done)}/${human(total)}\x1b[K`);
  };
  update.end = () => {
    if (enabled && last) stream.write('\r\x1b[K');
  };
  return update;
}

module.exports = { progressBar, human };
