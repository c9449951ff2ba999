#!/usr/bin/env node
// Murla's companion tool, the side tasks the service hands it:
//
//   node ctl.js stop-daemon           stop the pairing bridge daemon
//   node ctl.js install               start Murla at login
//   node ctl.js uninstall             stop starting Murla at login
//   node ctl.js unpair FINGERPRINT    revoke one paired device
//
// Start at login is the XDG autostart entry $XDG_CONFIG_HOME/autostart/
// murla.desktop. "install" copies the entry the install rendered for the
// installed program (share/murla/autostart/murla.desktop, beside this
// script's folder) from the one template; it never writes an entry of its
// own. An entry already in place is kept: the user may have edited it.
// "uninstall" removes the entry only when it is Murla's.
//
// Exit status 0 on success (also when there was nothing to do), 1 when the
// task could not be done (the reason on standard error), 2 for a wrong
// command line.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

class Failure extends Error {}

function homeDir() {
  return process.env.HOME !== undefined ? process.env.HOME : os.homedir();
}

function ttsDir() {
  return path.join(homeDir(), '.claude', 'tts');
}

// An XDG base folder: the variable when it holds an absolute path.
function xdgDir(variable, fallback) {
  const value = process.env[variable];
  return value && path.isAbsolute(value) ? value : path.join(homeDir(), fallback);
}

function autostartEntryPath() {
  return path.join(xdgDir('XDG_CONFIG_HOME', '.config'), 'autostart', 'murla.desktop');
}

// The entry rendered at install time for the installed program.
function renderedEntryPath() {
  return path.join(__dirname, '..', 'autostart', 'murla.desktop');
}

function isMurlaEntry(text) {
  return text.split(/\r?\n/).includes('Name=Murla');
}

function readIfThere(file) {
  try {
    return fs.readFileSync(file);
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw new Failure(`cannot read ${file}: ${error.message}`);
  }
}

// Replaces `file` as a whole: a temporary file beside it, then a rename.
function writeWhole(file, bytes, mode) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const temporary = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.tmp`);
  try {
    fs.writeFileSync(temporary, bytes, { mode, flag: 'wx' });
    fs.chmodSync(temporary, mode);
    fs.renameSync(temporary, file);
  } catch (error) {
    try { fs.unlinkSync(temporary); } catch (_) { /* not made */ }
    throw new Failure(`cannot write ${file}: ${error.message}`);
  }
}

function install() {
  const target = autostartEntryPath();
  if (readIfThere(target) !== null) {
    console.log(`start at login already on (${target} kept)`);
    return 0;
  }
  const source = renderedEntryPath();
  const entry = readIfThere(source);
  if (entry === null) {
    throw new Failure(`no rendered autostart entry at ${path.resolve(source)}; install Murla first ` +
                      '(scripts/install-user.sh)');
  }
  if (!isMurlaEntry(entry.toString('utf8'))) throw new Failure(`${path.resolve(source)} is not Murla's entry`);
  writeWhole(target, entry, 0o644);
  console.log(`start at login on (${target})`);
  return 0;
}

function uninstall() {
  const target = autostartEntryPath();
  const entry = readIfThere(target);
  if (entry === null) {
    console.log('start at login already off');
    return 0;
  }
  if (!isMurlaEntry(entry.toString('utf8'))) {
    throw new Failure(`${target} is not Murla's entry; left as it is`);
  }
  try {
    fs.unlinkSync(target);
  } catch (error) {
    if (error.code !== 'ENOENT') throw new Failure(`cannot remove ${target}: ${error.message}`);
  }
  console.log(`start at login off (${target} removed)`);
  return 0;
}

// daemon.pid: decimal text, blanks around it allowed, one sign allowed, a
// positive 32-bit value. Anything else names no process.
function daemonPid() {
  const bytes = readIfThere(path.join(ttsDir(), 'daemon.pid'));
  if (bytes === null) return null;
  const text = bytes.toString('utf8').replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, '');
  if (!/^[+-]?[0-9]+$/.test(text)) return null;
  const pid = Number(text);
  return Number.isSafeInteger(pid) && pid > 0 && pid <= 0x7fffffff ? pid : null;
}

// A process that exists and has not ended (an unreaped one counts as ended).
function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch (error) {
    if (error.code !== 'EPERM') return false;
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch (_) {
    return true;
  }
}

// The process's command line, words joined by blanks; empty when unreadable.
function commandLine(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`).toString('utf8').split('\0').filter(Boolean).join(' ');
  } catch (_) {
    return '';
  }
}

function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function stopDaemon() {
  const pid = daemonPid();
  if (pid === null || !alive(pid)) {
    console.log('no bridge daemon running');
    return 0;
  }
  // A stale pid file may name a process that has nothing to do with us: only
  // a process that says it is the daemon is signalled.
  const command = commandLine(pid);
  if (!/daemon/i.test(command)) {
    throw new Failure(`process ${pid} named in daemon.pid is not the bridge daemon (${command || 'unknown'}); ` +
                      'left running');
  }
  try {
    process.kill(pid, 'SIGTERM');
  } catch (error) {
    if (error.code === 'ESRCH') return 0;
    throw new Failure(`cannot stop the bridge daemon (${pid}): ${error.message}`);
  }
  for (let waited = 0; waited < 2000 && alive(pid); waited += 50) sleep(50);
  if (alive(pid)) throw new Failure(`the bridge daemon (${pid}) is still running 2 s after SIGTERM`);
  console.log(`bridge daemon stopped (${pid})`);
  return 0;
}

function sortedKeys(value) {
  if (Array.isArray(value)) return value.map(sortedKeys);
  if (value && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value).sort()) out[key] = sortedKeys(value[key]);
    return out;
  }
  return value;
}

// Removes the paired devices whose token starts with `fingerprint` from the
// tokens file the daemon keeps; every other key and device stays as it was.
function unpair(fingerprint) {
  if (typeof fingerprint !== 'string' || fingerprint.length === 0 || fingerprint.length > 64 ||
      /[\u0000-\u001f\u007f]/.test(fingerprint)) {
    throw new Failure('unpair: the fingerprint must be 1 to 64 printable characters');
  }
  const file = path.join(ttsDir(), 'bridge-tokens.json');
  const bytes = readIfThere(file);
  if (bytes === null) throw new Failure(`unpair: no paired devices (${file} is missing)`);
  let document;
  try {
    document = JSON.parse(bytes.toString('utf8'));
  } catch (error) {
    throw new Failure(`unpair: ${file} is not JSON (${error.message}); left as it is`);
  }
  if (!document || typeof document !== 'object' || Array.isArray(document) || !Array.isArray(document.tokens)) {
    throw new Failure(`unpair: ${file} holds no "tokens" list; left as it is`);
  }
  const matches = (device) => device && typeof device === 'object' && typeof device.token === 'string' &&
      device.token.slice(0, 8) === fingerprint;
  const removed = document.tokens.filter(matches);
  if (removed.length === 0) throw new Failure(`unpair: no paired device with fingerprint ${fingerprint}`);
  document.tokens = document.tokens.filter((device) => !matches(device));
  writeWhole(file, JSON.stringify(sortedKeys(document), null, 2) + '\n', 0o600);
  for (const device of removed) {
    const label = typeof device.label === 'string' ? device.label : '(unnamed)';
    console.log(`unpaired ${label} (${fingerprint})`);
  }
  return 0;
}

const USAGE = 'usage: ctl.js stop-daemon | install | uninstall | unpair FINGERPRINT';

function main(args) {
  const [command, ...rest] = args;
  const tasks = {
    'stop-daemon': { arity: 0, run: stopDaemon },
    install: { arity: 0, run: install },
    uninstall: { arity: 0, run: uninstall },
    unpair: { arity: 1, run: () => unpair(rest[0]) },
  };
  const task = Object.prototype.hasOwnProperty.call(tasks, command) ? tasks[command] : undefined;
  if (!task || rest.length !== task.arity) {
    console.error(command && !task ? `ctl: unknown command "${command}"\n${USAGE}` : USAGE);
    return 2;
  }
  try {
    return task.run();
  } catch (error) {
    if (!(error instanceof Failure)) throw error;
    console.error(`ctl: ${error.message}`);
    return 1;
  }
}

process.exitCode = main(process.argv.slice(2));
