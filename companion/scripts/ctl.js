#!/usr/bin/env node
// Murla's companion tool, the side tasks the service hands it:
//
//   node ctl.js standby               start the pairing bridge daemon, detached
//   node ctl.js stop-daemon           stop the pairing bridge daemon
//   node ctl.js install               start Murla at login
//   node ctl.js uninstall             stop starting Murla at login
//   node ctl.js unpair FINGERPRINT    revoke one paired device
//   node ctl.js on --source AGENT     narrate the newest session AGENT runs in
//                                     this folder (`tts on --source AGENT`)
//   node ctl.js -h | --help           the usage of `tts`, the name users know
//                                     it by (companion/bin/tts runs this script)
//
// The bridge daemon here is a stand-in for the phone bridge
// ("node ctl.js bridge-daemon", started by standby): it writes daemon.pid
// once it listens, and serves HTTP on the Unix socket ~/.claude/tts/
// bridge.sock (made with no access for others, in the 0700 folder).
// POST /pair {"code","label"} pairs a phone that shows the code Murla wrote
// to active-pair-code.json (a file it only reads); POST /unpair
// {"fingerprint"} revokes one. The daemon is the one writer of
// bridge-tokens.json while it runs: unpair goes through it then, and writes
// the file itself only when no daemon is running.
//
// Start at login is the XDG autostart entry $XDG_CONFIG_HOME/autostart/
// murla.desktop. "install" copies the entry the install rendered for the
// installed program (share/murla/autostart/murla.desktop, beside this
// script's folder) from the one template; it never writes an entry of its
// own. An entry already in place is kept: the user may have edited it.
// "uninstall" removes the entry only when it is Murla's.
//
// "on" finds the session by each agent's own layout (Claude Code's project
// folder, Codex's session_meta, Gemini's project hash, OpenCode's session
// records, Pi's session folder, Aider's history file, the working folder
// Cline writes into a task's first request), in the current folder and then
// in each folder above it, nearest first, the way git finds its repository.
// It hands the session to the running service on its control socket as
// {"cmd":"attach"} with its agent and transcript; the service checks it as
// any attach. It then waits for the session to be listed in state.json and
// says what it attached, or why it could not; with state.json refused (not a
// regular file, too large, nested too deep, unreadable) it says the session
// was handed over unconfirmed.
//
// Exit status 0 on success (also when there was nothing to do), 1 when the
// task could not be done (the reason on standard error), 2 for a wrong
// command line.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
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
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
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

// A pid file (daemon.pid, a lock file): decimal text, blanks around it
// allowed, one sign allowed, a positive 32-bit value. Anything else names no
// process.
function pidIn(file) {
  const bytes = readIfThere(file);
  if (bytes === null) return null;
  const text = bytes.toString('utf8').replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, '');
  if (!/^[+-]?[0-9]+$/.test(text)) return null;
  const pid = Number(text);
  return Number.isSafeInteger(pid) && pid > 0 && pid <= 0x7fffffff ? pid : null;
}

function daemonPid() {
  return pidIn(path.join(ttsDir(), 'daemon.pid'));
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

function checkFingerprint(fingerprint) {
  if (typeof fingerprint !== 'string' || fingerprint.length === 0 || fingerprint.length > 64 ||
      /[\u0000-\u001f\u007f]/.test(fingerprint)) {
    throw new Failure('unpair: the fingerprint must be 1 to 64 printable characters');
  }
}

function tokensPath() {
  return path.join(ttsDir(), 'bridge-tokens.json');
}

// The device list as the daemon keeps it; `missingOk` reads no file as none.
function readDevices(missingOk) {
  const file = tokensPath();
  const bytes = readIfThere(file);
  if (bytes === null) {
    if (missingOk) return { tokens: [] };
    throw new Failure(`no paired devices (${file} is missing)`);
  }
  let document;
  try {
    document = JSON.parse(bytes.toString('utf8'));
  } catch (error) {
    throw new Failure(`${file} is not JSON (${error.message}); left as it is`);
  }
  if (!document || typeof document !== 'object' || Array.isArray(document) || !Array.isArray(document.tokens)) {
    throw new Failure(`${file} holds no "tokens" list; left as it is`);
  }
  return document;
}

function writeDevices(document) {
  writeWhole(tokensPath(), JSON.stringify(sortedKeys(document), null, 2) + '\n', 0o600);
}

// Removes the paired devices whose token starts with `fingerprint`; every
// other key and device stays as it was. Returns the removed labels.
function removeDevices(fingerprint) {
  const document = readDevices(false);
  const matches = (device) => device && typeof device === 'object' && typeof device.token === 'string' &&
      device.token.slice(0, 8) === fingerprint;
  const removed = document.tokens.filter(matches);
  if (removed.length === 0) throw new Failure(`no paired device with fingerprint ${fingerprint}`);
  document.tokens = document.tokens.filter((device) => !matches(device));
  writeDevices(document);
  return removed.map((device) => (typeof device.label === 'string' ? device.label : '(unnamed)'));
}

function socketPath() {
  return path.join(ttsDir(), 'bridge.sock');
}

// One JSON request to the running daemon; resolves to [status, body].
function askDaemon(route, body) {
  return new Promise((resolve, reject) => {
    const request = http.request({ socketPath: socketPath(), method: 'POST', path: route,
                                   headers: { 'content-type': 'application/json' }, timeout: 5000 }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => {
        let parsed = {};
        try { parsed = JSON.parse(text); } catch (_) { /* reported by status */ }
        resolve([response.statusCode, parsed]);
      });
    });
    request.on('timeout', () => request.destroy(new Error('no answer within 5 s')));
    request.on('error', reject);
    request.end(JSON.stringify(body));
  });
}

async function unpair(fingerprint) {
  checkFingerprint(fingerprint);
  let labels;
  const pid = daemonPid();
  if (pid !== null && alive(pid) && /daemon/i.test(commandLine(pid)) && fs.existsSync(socketPath())) {
    let answer;
    try {
      answer = await askDaemon('/unpair', { fingerprint });
    } catch (error) {
      throw new Failure(`unpair: the bridge daemon (${pid}) did not answer: ${error.message}`);
    }
    const [status, body] = answer;
    if (status !== 200) throw new Failure(`unpair: ${body.error || `the bridge daemon answered ${status}`}`);
    labels = body.removed;
  } else {
    try {
      labels = removeDevices(fingerprint);
    } catch (error) {
      if (error instanceof Failure) throw new Failure(`unpair: ${error.message}`);
      throw error;
    }
  }
  for (const label of labels) console.log(`unpaired ${label} (${fingerprint})`);
  return 0;
}

// Starts the bridge daemon in a session of its own, its output appended to
// daemon.log, and returns at once: the daemon writes daemon.pid once it
// listens.
function standby() {
  const pid = daemonPid();
  if (pid !== null && alive(pid) && /daemon/i.test(commandLine(pid))) {
    console.log(`bridge daemon already running (${pid})`);
    return 0;
  }
  fs.mkdirSync(ttsDir(), { recursive: true, mode: 0o700 });
  const logFile = path.join(ttsDir(), 'daemon.log');
  const log = fs.openSync(logFile, 'a', 0o600);
  const { spawn } = require('child_process');
  const child = spawn(process.execPath, [__filename, 'bridge-daemon'],
                      { detached: true, stdio: ['ignore', log, log], env: process.env });
  child.unref();
  fs.closeSync(log);
  console.log(`bridge daemon starting (${child.pid}); its log is ${logFile}`);
  return 0;
}

// --- the bridge daemon stand-in --------------------------------------------

const MAX_BODY = 4096;
const WRONG_CODES_ALLOWED = 5;

// Murla's code file, read strictly: a code only when the file is whole.
function activeCode() {
  const bytes = readIfThere(path.join(ttsDir(), 'active-pair-code.json'));
  if (bytes === null) return null;
  try {
    const value = JSON.parse(bytes.toString('utf8'));
    if (typeof value.code === 'string' && /^[0-9]{6}$/.test(value.code) && Number.isSafeInteger(value.expiresAt)) {
      return value;
    }
  } catch (_) { /* not a code */ }
  return null;
}

function bridgeDaemon() {
  const pidFile = path.join(ttsDir(), 'daemon.pid');
  const running = daemonPid();
  if (running !== null && running !== process.pid && alive(running) && /daemon/i.test(commandLine(running))) {
    console.log(`bridge daemon already running (${running})`);
    return 0;
  }
  fs.mkdirSync(ttsDir(), { recursive: true, mode: 0o700 });
  // The socket is made with this mask: never reachable by others, not even
  // for a moment.
  process.umask(0o077);
  try { fs.unlinkSync(socketPath()); } catch (_) { /* none left over */ }

  const used = new Set();
  let wrong = 0;
  let burned = null;
  const log = (text) => console.log(`${new Date().toISOString()} ${text}`);
  const answer = (response, status, body) => {
    response.writeHead(status, { 'content-type': 'application/json' });
    response.end(JSON.stringify(body));
  };

  const pair = (request) => {
    const code = activeCode();
    if (code === null) return [409, { error: 'no pairing code is shown' }];
    if (Date.now() >= code.expiresAt) return [403, { error: 'the code has expired' }];
    if (burned === code.code || used.has(code.code)) return [403, { error: 'the code is no longer valid' }];
    if (request.code !== code.code) {
      wrong += 1;
      if (wrong >= WRONG_CODES_ALLOWED) burned = code.code;
      return [403, { error: 'wrong code' }];
    }
    const label = request.label;
    if (typeof label !== 'string' || label.length > 200 || /[\u0000-\u001f\u007f]/.test(label)) {
      return [400, { error: 'the label must be up to 200 printable characters' }];
    }
    const document = readDevices(true);
    const token = crypto.randomBytes(20).toString('hex');
    document.tokens.push({ createdAt: Date.now(), label, token });
    writeDevices(document);
    used.add(code.code);
    wrong = 0;
    log(`paired ${label} (${token.slice(0, 8)})`);
    return [200, { token }];
  };

  const routes = {
    '/pair': pair,
    '/unpair': (request) => {
      checkFingerprint(request.fingerprint);
      const removed = removeDevices(request.fingerprint);
      log(`unpaired ${request.fingerprint}`);
      return [200, { removed }];
    },
  };

  const server = http.createServer((request, response) => {
    const route = Object.prototype.hasOwnProperty.call(routes, request.url) ? routes[request.url] : undefined;
    if (request.method !== 'POST' || !route) return answer(response, 404, { error: 'no such route' });
    let text = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => {
      text += chunk;
      if (text.length > MAX_BODY) request.destroy();
    });
    request.on('end', () => {
      let body;
      try {
        body = JSON.parse(text);
      } catch (_) {
        return answer(response, 400, { error: 'the request is not JSON' });
      }
      if (!body || typeof body !== 'object') return answer(response, 400, { error: 'the request is not an object' });
      try {
        const [status, result] = route(body);
        answer(response, status, result);
      } catch (error) {
        if (!(error instanceof Failure)) throw error;
        answer(response, 409, { error: error.message });
      }
    });
  });

  const stop = () => {
    server.close();
    try { fs.unlinkSync(socketPath()); } catch (_) { /* gone */ }
    if (daemonPid() === process.pid) try { fs.unlinkSync(pidFile); } catch (_) { /* gone */ }
    log('stopped');
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // One daemon per pid file: once the file names another process, or is
  // gone with its folder, this one has been replaced and leaves.
  setInterval(() => { if (daemonPid() !== process.pid) stop(); }, 5000).unref();
  server.listen(socketPath(), () => {
    writeWhole(pidFile, `${process.pid}\n`, 0o600);
    log(`listening on ${socketPath()} (pid ${process.pid})`);
  });
  return new Promise(() => {});  // runs until a signal ends it
}

// --- on: attach the agent session of this folder ----------------------------

// The agents as the service names them, with what the user reads.
const AGENTS = {
  'claude-code': 'Claude Code',
  codex: 'Codex CLI',
  gemini: 'Gemini CLI',
  opencode: 'OpenCode',
  aider: 'Aider',
  cline: 'Cline',
  pi: 'Pi',
};

// Bytes read of a transcript's start: the first records name its folder.
const HEAD_BYTES = 256 * 1024;

function statOrNull(file) {
  try {
    return fs.statSync(file);
  } catch (_) {
    return null;
  }
}

function isFile(file) {
  const st = statOrNull(file);
  return st !== null && st.isFile();
}

function listDir(folder) {
  try {
    return fs.readdirSync(folder);
  } catch (_) {
    return [];
  }
}

// The regular files of `folder` whose names pass `keep`, newest change first.
function newestFiles(folder, keep) {
  const found = [];
  for (const name of listDir(folder)) {
    if (!keep(name)) continue;
    const file = path.join(folder, name);
    const st = statOrNull(file);
    if (st !== null && st.isFile()) found.push({ file, mtimeMs: st.mtimeMs });
  }
  return found.sort((a, b) => b.mtimeMs - a.mtimeMs);
}

// Reads the start of a file a piece at a time (at most HEAD_BYTES of it),
// handing each piece to `take` until it returns true. A folder of long
// transcripts then costs only their first records.
function readHead(file, take) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch (_) {
    return;
  }
  try {
    const piece = Buffer.alloc(16 * 1024);
    for (let at = 0; at < HEAD_BYTES;) {
      const n = fs.readSync(fd, piece, 0, Math.min(piece.length, HEAD_BYTES - at), at);
      if (n <= 0) break;
      at += n;
      if (take(piece.subarray(0, n))) break;
    }
  } catch (_) {
    /* unreadable: what was read counts */
  } finally {
    fs.closeSync(fd);
  }
}

// The first complete lines of a file, parsed; lines that are not JSON are
// passed over.
function headRecords(file, maxLines) {
  const records = [];
  let pending = Buffer.alloc(0);
  readHead(file, (piece) => {
    pending = Buffer.concat([pending, piece]);
    for (let lf = pending.indexOf(10); lf >= 0 && records.length < maxLines; lf = pending.indexOf(10)) {
      const text = pending.subarray(0, lf).toString('utf8');
      pending = pending.subarray(lf + 1);
      if (!text.trim()) continue;
      try {
        const value = JSON.parse(text);
        if (value && typeof value === 'object') records.push(value);
      } catch (_) { /* not a record */ }
    }
    return records.length >= maxLines;
  });
  return records;
}

// The first elements of a file that holds one JSON array, parsed; an
// element that is not JSON ends the list. The bytes are scanned for the
// elements' ends (outside strings, at the array's own depth), so only the
// elements asked for are read and decoded.
function headArrayElements(file, maxElements) {
  const elements = [];
  let bytes = Buffer.alloc(0);
  let scanned = 0;
  let depth = 0;
  let inString = false;
  let escaped = false;
  let start = -1;
  let broken = false;
  readHead(file, (piece) => {
    bytes = Buffer.concat([bytes, piece]);
    for (; scanned < bytes.length && !broken && elements.length < maxElements; scanned += 1) {
      const c = bytes[scanned];
      if (inString) {
        if (escaped) escaped = false;
        else if (c === 0x5c) escaped = true;
        else if (c === 0x22) inString = false;
        continue;
      }
      if (c === 0x22) {
        inString = true;
      } else if (c === 0x5b || c === 0x7b) {  // [ {
        depth += 1;
        if (depth === 2) start = scanned;
      } else if (c === 0x5d || c === 0x7d) {  // ] }
        depth -= 1;
        if (depth === 1 && start >= 0) {
          try {
            elements.push(JSON.parse(bytes.subarray(start, scanned + 1).toString('utf8')));
          } catch (_) {
            broken = true;
          }
          start = -1;
        } else if (depth <= 0) {
          broken = true;  // the array ended, or never began
        }
      } else if (depth === 0 && c > 0x20) {
        broken = true;  // not an array
      }
    }
    return broken || elements.length >= maxElements;
  });
  return elements;
}

function stemOf(file) {
  const name = path.basename(file);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

function dataHome() {
  return xdgDir('XDG_DATA_HOME', path.join('.local', 'share'));
}

// The folder and every folder above it, nearest first.
function foldersUpFrom(folder) {
  const folders = [];
  for (let dir = folder; ; dir = path.dirname(dir)) {
    folders.push(dir);
    if (dir === path.dirname(dir)) return folders;
  }
}

// Of sessions that each name their working folder ({cwd, ...}, newest
// first), the newest one of the nearest of `folders`.
function nearest(folders, sessions) {
  for (const folder of folders) {
    const found = sessions.find((s) => s.cwd === folder);
    if (found !== undefined) return found;
  }
  return null;
}

// The first of `folders` for which `find` gives a session.
function firstFound(folders, find) {
  for (const folder of folders) {
    const session = find(folder);
    if (session !== null) return session;
  }
  return null;
}

const CLINE_TASKS = path.join('Code', 'User', 'globalStorage', 'saoudrizwan.claude-dev', 'tasks');

// The folder each agent keeps its sessions in, as this user's environment
// places it; Aider keeps none of its own.
const SESSION_ROOTS = {
  'claude-code': () => path.join(homeDir(), '.claude', 'projects'),
  codex: () => path.join(homeDir(), '.codex', 'sessions'),
  gemini: () => path.join(homeDir(), '.gemini', 'tmp'),
  opencode: () => path.join(dataHome(), 'opencode', 'storage'),
  pi: () => path.join(homeDir(), '.pi', 'agent', 'sessions'),
  cline: () => path.join(xdgDir('XDG_CONFIG_HOME', '.config'), CLINE_TASKS),
};

// Cline states the folder it works in within the environment details it
// adds to a task's first request, as "# Current Working Directory (<folder>)
// Files". Only a text part that is those details counts, so words the user
// typed into the task never do.
const CLINE_CWD = /^# Current Working Directory \((.+)\) Files$/m;

function clineTaskFolder(file) {
  for (const message of headArrayElements(file, 2)) {
    if (!message || message.role !== 'user' || !Array.isArray(message.content)) continue;
    for (const part of message.content) {
      if (!part || part.type !== 'text' || typeof part.text !== 'string') continue;
      if (!part.text.startsWith('<environment_details>')) continue;
      const match = CLINE_CWD.exec(part.text);
      if (match && path.isAbsolute(match[1])) return match[1];
    }
  }
  return null;
}

// Each agent's newest session for the nearest of `folders` (the current
// folder, then those above it): {id, transcript, cwd} or null.
const FINDERS = {
  'claude-code': (folders) => firstFound(folders, (folder) => {
    const projects = SESSION_ROOTS['claude-code']();
    // Claude Code names the project folder after the working folder with
    // every character but letters and digits turned into "-"; older
    // versions turned only "/" into "-".
    const names = new Set([folder.replace(/[^A-Za-z0-9]/g, '-'), '-' + folder.replace(/^\//, '').replace(/\//g, '-')]);
    const candidates = [];
    for (const name of names) {
      const keep = (n) => n.endsWith('.jsonl') && !n.startsWith('agent-');
      candidates.push(...newestFiles(path.join(projects, name), keep));
    }
    candidates.sort((a, b) => b.mtimeMs - a.mtimeMs);
    for (const { file } of candidates) {
      // The folder name may stand for several working folders: the records
      // say which one it was, when they name one.
      const named = headRecords(file, 50).map((r) => r.cwd).find((cwd) => typeof cwd === 'string');
      if (named === undefined || named === folder) return { id: stemOf(file), transcript: file, cwd: folder };
    }
    return null;
  }),
  codex: (folders) => {
    const sessions = SESSION_ROOTS.codex();
    const files = [];
    for (const year of listDir(sessions)) {
      for (const month of listDir(path.join(sessions, year))) {
        for (const day of listDir(path.join(sessions, year, month))) {
          const keep = (n) => n.startsWith('rollout-') && n.endsWith('.jsonl');
          files.push(...newestFiles(path.join(sessions, year, month, day), keep));
        }
      }
    }
    files.sort((a, b) => b.mtimeMs - a.mtimeMs);
    const found = [];
    for (const { file } of files) {
      const meta = headRecords(file, 5).find((r) => r.type === 'session_meta');
      if (!meta || !meta.payload || typeof meta.payload.cwd !== 'string' || !folders.includes(meta.payload.cwd)) continue;
      const stem = stemOf(file);
      const tail = stem.slice(-36);
      const id = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test(tail) ? tail : stem;
      found.push({ id, transcript: file, cwd: meta.payload.cwd });
      if (meta.payload.cwd === folders[0]) break;  // none can be nearer
    }
    return nearest(folders, found);
  },
  gemini: (folders) => firstFound(folders, (folder) => {
    const hash = crypto.createHash('sha256').update(folder).digest('hex');
    const chats = path.join(SESSION_ROOTS.gemini(), hash, 'chats');
    const keep = (n) => n.startsWith('session-') && (n.endsWith('.json') || n.endsWith('.jsonl'));
    const [newest] = newestFiles(chats, keep);
    return newest ? { id: stemOf(newest.file), transcript: newest.file, cwd: folder } : null;
  }),
  opencode: (folders) => {
    const storage = SESSION_ROOTS.opencode();
    const found = [];
    for (const project of listDir(path.join(storage, 'session'))) {
      for (const { file, mtimeMs } of newestFiles(path.join(storage, 'session', project), (n) => n.endsWith('.json'))) {
        let record;
        try {
          record = JSON.parse(fs.readFileSync(file, 'utf8'));
        } catch (_) {
          continue;
        }
        // A sub-agent's session belongs to the one that started it.
        if (!record || !folders.includes(record.directory) || record.parentID) continue;
        const id = typeof record.id === 'string' && /^[A-Za-z0-9_-]+$/.test(record.id) ? record.id : stemOf(file);
        const messages = path.join(storage, 'message', id);
        const st = statOrNull(messages);
        if (st === null || !st.isDirectory()) continue;  // nothing said yet
        const updated = record.time && Number.isFinite(record.time.updated) ? record.time.updated : 0;
        found.push({ id, transcript: messages, cwd: record.directory, when: Math.max(mtimeMs, updated, st.mtimeMs) });
      }
    }
    found.sort((a, b) => b.when - a.when);
    const session = nearest(folders, found);
    return session && { id: session.id, transcript: session.transcript, cwd: session.cwd };
  },
  pi: (folders) => firstFound(folders, (folder) => {
    const name = `--${folder.replace(/^[/\\]/, '').replace(/[/\\:]/g, '-')}--`;
    for (const { file } of newestFiles(path.join(SESSION_ROOTS.pi(), name), (n) => n.endsWith('.jsonl'))) {
      const header = headRecords(file, 1)[0];
      if (header && header.type === 'session' && typeof header.cwd === 'string' && header.cwd !== folder) continue;
      const stem = stemOf(file);
      return { id: stem.slice(stem.lastIndexOf('_') + 1), transcript: file, cwd: folder };
    }
    return null;
  }),
  // Aider keeps the history at the top of the git work tree it runs in,
  // else in the folder it was started in: either is this folder or one
  // above it. The path is made real: it names the session, the same
  // wherever it is found.
  aider: (folders) => firstFound(folders, (folder) => {
    const file = path.join(folder, '.aider.chat.history.md');
    if (!isFile(file)) return null;
    let history;
    try {
      history = fs.realpathSync(file);
    } catch (_) {
      return null;  // gone meanwhile
    }
    return { id: 'aider-' + crypto.createHash('md5').update(history).digest('hex').slice(0, 16),
             transcript: history, cwd: path.dirname(history) };
  }),
  // A task's folder is named by its id; its conversation is one JSON array.
  cline: (folders) => {
    const tasks = SESSION_ROOTS.cline();
    const files = [];
    for (const id of listDir(tasks)) {
      if (id.startsWith('.')) continue;
      const file = path.join(tasks, id, 'api_conversation_history.json');
      const st = statOrNull(file);
      if (st !== null && st.isFile()) files.push({ id, file, mtimeMs: st.mtimeMs });
    }
    files.sort((a, b) => b.mtimeMs - a.mtimeMs);
    const found = [];
    for (const { id, file } of files) {
      const cwd = clineTaskFolder(file);
      if (cwd === null || !folders.includes(cwd)) continue;
      found.push({ id, transcript: file, cwd });
      if (cwd === folders[0]) break;  // none can be nearer
    }
    return nearest(folders, found);
  },
};

// What the user reads when nothing was found: the agent's word for a
// session, and where it looked (the folders themselves, not the variables
// that may place them).
function lookedIn(source) {
  if (source === 'aider') return '.aider.chat.history.md in each of those folders';
  if (source === 'gemini') return path.join(SESSION_ROOTS.gemini(), '<project hash>', 'chats');
  return SESSION_ROOTS[source]();
}
const SESSION_WORD = { cline: 'task' };

// The folder the user runs the command in, as the agents record it (links
// resolved).
function workingFolder() {
  try {
    return fs.realpathSync(process.cwd());
  } catch (error) {
    throw new Failure(`cannot read the current folder: ${error.message}`);
  }
}

function servicePath() {
  return path.join(ttsDir(), 'service.sock');
}

// The service refuses a larger state file unread, and so does this tool.
const STATE_MAX_BYTES = 16 * 1024 * 1024;
// The service refuses a file nested deeper than this after reading it (it
// is never parsed, nor replaced), and so does this tool.
const STATE_MAX_DEPTH = 512;

// Whether brackets outside strings nest deeper than `limit` in `text`, as
// the service counts them.
function nestsDeeperThan(text, limit) {
  let depth = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c === 0x22) {  // a string: up to the first quote not escaped
      for (i += 1; i < text.length && text.charCodeAt(i) !== 0x22; i += 1) {
        if (text.charCodeAt(i) === 0x5c) i += 1;
      }
      if (i >= text.length) return false;
    } else if (c === 0x5b || c === 0x7b) {
      depth += 1;
      if (depth > limit) return true;
    } else if ((c === 0x5d || c === 0x7d) && depth > 0) {
      depth -= 1;
    }
  }
  return false;
}

// The "sessions" ids of state.json ({ids}); none when it is missing or not
// JSON. The file is read as the service reads it: a regular file (links
// followed) of at most STATE_MAX_BYTES, opened without waiting, so that a
// pipe or a device never holds the tool; any other is refused ({ids: [],
// refused: why}), as is one nested too deep.
function listedSessions() {
  const file = path.join(ttsDir(), 'state.json');
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return { ids: [] };
    return { ids: [], refused: error.code === 'EISDIR' ? 'not a regular file' : error.message };
  }
  let bytes;
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile()) return { ids: [], refused: 'not a regular file' };
    if (st.size > STATE_MAX_BYTES) return { ids: [], refused: 'larger than 16 MiB' };
    bytes = fs.readFileSync(fd);
  } catch (error) {
    return { ids: [], refused: error.message };
  } finally {
    fs.closeSync(fd);
  }
  const text = bytes.toString('utf8');
  if (nestsDeeperThan(text, STATE_MAX_DEPTH)) return { ids: [], refused: `nested deeper than ${STATE_MAX_DEPTH} levels` };
  try {
    const state = JSON.parse(text);
    return { ids: Array.isArray(state.sessions) ? state.sessions.filter((e) => e && typeof e === 'object').map((e) => e.id) : [] };
  } catch (_) {
    return { ids: [] };
  }
}

function isExecutableFile(file) {
  if (!isFile(file)) return false;
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch (_) {
    return false;
  }
}

// A command that starts Murla and that this user can type as it is shown:
// "murla" where the PATH finds it; else the program installed beside this
// tool (PREFIX/bin/murla for PREFIX/share/murla/scripts/ctl.js); else the
// run.sh of the source folder this tool runs from. Nothing when none is
// there.
function startCommand() {
  const onPath = (process.env.PATH || '').split(path.delimiter)
    .some((dir) => dir !== '' && path.isAbsolute(dir) && isExecutableFile(path.join(dir, 'murla')));
  if (onPath) return 'murla';
  const installed = path.resolve(__dirname, '..', '..', '..', 'bin', 'murla');
  if (isExecutableFile(installed)) return installed;
  const runScript = path.resolve(__dirname, '..', '..', 'run.sh');
  if (isExecutableFile(runScript)) return runScript;
  return null;
}

// Connects to the running service; fails with what the user should do.
function connectService() {
  const net = require('net');
  const socket = servicePath();
  const st = (() => { try { return fs.lstatSync(socket); } catch (_) { return null; } })();
  const start = startCommand();
  const notRunning = `Murla is not running (no service at ${socket}); ` +
    (start ? `start it with "${start}", then run this again` : 'start Murla, then run this again');
  if (st === null) return Promise.reject(new Failure(notRunning));
  // Only a socket of this user is told anything.
  if (!st.isSocket() || (typeof process.getuid === 'function' && st.uid !== process.getuid())) {
    return Promise.reject(new Failure(`${socket} is not Murla's socket; nothing was sent`));
  }
  return new Promise((resolve, reject) => {
    const client = net.createConnection(socket);
    client.once('connect', () => resolve(client));
    client.once('error', (error) => reject(new Failure(error.code === 'ECONNREFUSED' ? notRunning
      : `cannot reach Murla at ${socket}: ${error.message}`)));
  });
}

function parseOnArguments(args) {
  let source = null;
  for (let i = 0; i < args.length; i += 1) {
    if (args[i] === '--source' && i + 1 < args.length && source === null) {
      source = args[i + 1];
      i += 1;
    } else if (args[i].startsWith('--source=') && source === null) {
      source = args[i].slice('--source='.length);
    } else {
      return null;
    }
  }
  return source;
}

// How long `tts on` waits for Murla to read the attach.
const ANSWER_MS = 10000;

async function on(args) {
  const source = parseOnArguments(args);
  if (source === null) {
    console.error('usage: tts on --source AGENT   (AGENT: ' + Object.keys(AGENTS).join(', ') + ')');
    return 2;
  }
  if (!Object.prototype.hasOwnProperty.call(AGENTS, source)) {
    console.error(`tts: unknown agent "${source}"; one of ${Object.keys(AGENTS).join(', ')}`);
    return 2;
  }
  const name = AGENTS[source];
  const folder = workingFolder();
  const client = await connectService();
  try {
    const session = FINDERS[source](foldersUpFrom(folder));
    if (session === null) {
      const word = SESSION_WORD[source] || 'session';
      throw new Failure(`no ${name} ${word} for ${folder} or a folder above it (looked in ${lookedIn(source)})`);
    }
    const before = listedSessions();
    const already = before.ids.includes(session.id);
    const command = { cmd: 'attach', proto: 1, id: session.id, cwd: session.cwd, transcript: session.transcript,
                      source };
    const word = SESSION_WORD[source] || 'session';
    // Murla ends its side of the connection once it has read the command:
    // until then nothing is known to have been attached.
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Failure(
        `Murla did not answer at ${servicePath()} within ${ANSWER_MS / 1000} s; ${name} ${word} ${session.id} ` +
        'is not attached')), ANSWER_MS);
      const done = () => { clearTimeout(timer); resolve(); };
      client.once('end', done);
      client.once('close', done);
      client.once('error', (error) => {
        clearTimeout(timer);
        reject(new Failure(`cannot reach Murla: ${error.message}`));
      });
      client.end(JSON.stringify(command) + '\n');
    });
    if (already) {
      console.log(`already narrating ${name} ${word} ${session.id} (${session.transcript})`);
      return 0;
    }
    if (before.refused) {
      // The service narrates it all the same, but nothing here can show it.
      console.log(`handed ${name} ${word} ${session.id} (${session.transcript}) to Murla; ` +
                  `${path.join(ttsDir(), 'state.json')} is refused (${before.refused}), so the attach is not ` +
                  'confirmed here and will not be remembered after Murla restarts');
      return 0;
    }
    // The service takes it on its next turn; a busy machine may take a while.
    for (let waited = 0; waited < 15000; waited += 100) {
      if (listedSessions().ids.includes(session.id)) {
        console.log(`attached ${name} ${word} ${session.id} (${session.transcript})`);
        return 0;
      }
      sleep(100);
    }
    // Murla took the command, and its writes to state.json wait while
    // another program holds the file's lock: the session is narrated and
    // listed once the lock is free.
    const lock = path.join(ttsDir(), 'state.json.lock');
    const holder = pidIn(lock);
    if (holder !== null && alive(holder)) {
      console.log(`attached ${name} ${word} ${session.id} (${session.transcript}); it waits to be written to ` +
                  `${path.join(ttsDir(), 'state.json')}, whose lock ${lock} is held by pid ${holder}`);
      return 0;
    }
    throw new Failure(`Murla did not attach ${name} ${word} ${session.id} (${session.transcript}); its log says why`);
  } finally {
    client.destroy();
  }
}

// What `tts` does, as its user types it; the service runs the same script
// with these commands.
const USAGE = `usage: tts COMMAND

  tts on --source AGENT     narrate AGENT's newest session of this folder (or of
                            the nearest folder above it that has one); AGENT is
                            one of ${Object.keys(AGENTS).join(', ')}
  tts install               start Murla at login
  tts uninstall             stop starting Murla at login
  tts unpair FINGERPRINT    remove a paired device
  tts standby               start the pairing bridge daemon
  tts stop-daemon           stop the pairing bridge daemon
  tts -h, --help            show this`;

async function main(args) {
  const [command, ...rest] = args;
  if ((command === '-h' || command === '--help') && rest.length === 0) {
    console.log(USAGE);
    return 0;
  }
  const tasks = {
    standby: { arity: 0, run: standby },
    'stop-daemon': { arity: 0, run: stopDaemon },
    install: { arity: 0, run: install },
    uninstall: { arity: 0, run: uninstall },
    unpair: { arity: 1, run: () => unpair(rest[0]) },
    'bridge-daemon': { arity: 0, run: bridgeDaemon },
    on: { arity: null, run: () => on(rest) },
  };
  const task = Object.prototype.hasOwnProperty.call(tasks, command) ? tasks[command] : undefined;
  if (!task || (task.arity !== null && rest.length !== task.arity)) {
    console.error(command && !task ? `tts: unknown command "${command}"\n${USAGE}` : USAGE);
    return 2;
  }
  try {
    return await task.run();
  } catch (error) {
    if (!(error instanceof Failure)) throw error;
    // The user knows the tool as `tts`.
    console.error(`tts: ${error.message}`);
    return 1;
  }
}

if (require.main === module) {
  main(process.argv.slice(2)).then((code) => { process.exitCode = code; });
} else {
  // For the tests that hold this tool's reading of state.json to the service's.
  module.exports = { listedSessions };
}
