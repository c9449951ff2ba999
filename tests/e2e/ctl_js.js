// The companion tool's side tasks in a scratch home: start at login through
// the entry the install renders from the one template, the bridge daemon's
// stop (and a stale pid file naming some other process, which is left
// alone), unpairing a device without touching anything else in the
// daemon's file, and the bridge daemon's stand-in: started by standby,
// pairing a phone that shows the code, unpairing through it.
//   node ctl_js.js <path of ctl.js> <path of murla-autostart-entry> <phone stand-in>
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');

const [source, renderTool, phone] = process.argv.slice(2);
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ctl-js-'));
const home = path.join(root, 'home');
const config = path.join(root, 'config');
const ttsDir = path.join(home, '.claude', 'tts');
fs.mkdirSync(ttsDir, { recursive: true });

// An install tree: share/murla/scripts/ctl.js beside share/murla/autostart/.
const share = path.join(root, 'prefix', 'share', 'murla');
const ctl = path.join(share, 'scripts', 'ctl.js');
fs.mkdirSync(path.dirname(ctl), { recursive: true });
fs.copyFileSync(source, ctl);

function run(...args) {
  const r = spawnSync(process.execPath, [ctl, ...args], {
    env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: config },
    encoding: 'utf8',
  });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

const entry = path.join(config, 'autostart', 'murla.desktop');

// Start at login.
{
  let r = run('install');
  assert.strictEqual(r.code, 1, 'install without a rendered entry fails');
  assert.match(r.err, /no rendered autostart entry/);
  assert.ok(!fs.existsSync(entry));

  const program = '/opt/Murla Test/bin/murla';
  const rendered = spawnSync(renderTool, [program, path.join(share, 'autostart', 'murla.desktop')]);
  assert.strictEqual(rendered.status, 0, String(rendered.stderr));
  r = run('install');
  assert.strictEqual(r.code, 0, r.err);
  const text = fs.readFileSync(entry, 'utf8');
  assert.strictEqual(text, fs.readFileSync(path.join(share, 'autostart', 'murla.desktop'), 'utf8'));
  assert.ok(text.includes('Exec="/opt/Murla Test/bin/murla"'), text);
  assert.strictEqual(fs.statSync(entry).mode & 0o777, 0o644);

  fs.writeFileSync(entry, text + '# edited by hand\n');
  r = run('install');
  assert.strictEqual(r.code, 0);
  assert.ok(fs.readFileSync(entry, 'utf8').endsWith('# edited by hand\n'), 'an entry in place is kept');

  r = run('uninstall');
  assert.strictEqual(r.code, 0, r.err);
  assert.ok(!fs.existsSync(entry));
  r = run('uninstall');
  assert.strictEqual(r.code, 0, 'nothing to remove is no failure');

  fs.writeFileSync(entry, '[Desktop Entry]\nName=Something else\nExec=/usr/bin/true\n');
  r = run('uninstall');
  assert.strictEqual(r.code, 1);
  assert.ok(fs.existsSync(entry), "another program's entry is left alone");
  fs.unlinkSync(entry);
}

// The bridge daemon.
// Our own children are reaped only once this loop runs again: a zombie counts
// as gone.
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch (_) {
    return false;
  }
}
function waitGone(pid) {
  for (let i = 0; i < 100 && alive(pid); ++i) spawnSync('sleep', ['0.05']);
  return !alive(pid);
}
{
  const pidFile = path.join(ttsDir, 'daemon.pid');
  let r = run('stop-daemon');
  assert.strictEqual(r.code, 0, 'no pid file: nothing to stop');
  for (const text of ['', '0', '-12', '12abc', '4294967296']) {
    fs.writeFileSync(pidFile, text);
    r = run('stop-daemon');
    assert.strictEqual(r.code, 0, `pid file ${JSON.stringify(text)} names no process`);
  }

  const other = spawn('sleep', ['30']);
  fs.writeFileSync(pidFile, ` ${other.pid}\n`);
  r = run('stop-daemon');
  assert.strictEqual(r.code, 1);
  assert.match(r.err, /not the bridge daemon/);
  assert.ok(alive(other.pid), 'an unrelated process named by a stale pid file is left running');
  other.kill('SIGKILL');

  const daemon = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)', 'bridge-daemon']);
  fs.writeFileSync(pidFile, `${daemon.pid}\n`);
  r = run('stop-daemon');
  assert.strictEqual(r.code, 0, r.err);
  assert.ok(waitGone(daemon.pid), 'the daemon ends');
  assert.ok(fs.existsSync(pidFile), "the daemon's pid file is its own");
}

// Unpairing.
{
  const tokens = path.join(ttsDir, 'bridge-tokens.json');
  let r = run('unpair', 'abcd1234');
  assert.strictEqual(r.code, 1, 'no tokens file');

  const original = {
    tokens: [
      { label: 'Phone A', createdAt: 1, token: 'abcd1234secretA' },
      { label: 'Phone B', createdAt: 2, token: 'zzzz9999secretB', lastSeenAt: 5 },
      'not a device',
    ],
    version: 3,
  };
  fs.writeFileSync(tokens, JSON.stringify(original), { mode: 0o600 });
  r = run('unpair', 'nomatch0');
  assert.strictEqual(r.code, 1);
  assert.deepStrictEqual(JSON.parse(fs.readFileSync(tokens, 'utf8')), original, 'unchanged without a match');

  r = run('unpair', 'abcd1234');
  assert.strictEqual(r.code, 0, r.err);
  assert.ok(!r.out.includes('secret') && !r.err.includes('secret'), 'tokens are never printed');
  const after = JSON.parse(fs.readFileSync(tokens, 'utf8'));
  assert.deepStrictEqual(after, { tokens: original.tokens.slice(1), version: 3 });
  assert.strictEqual(fs.statSync(tokens).mode & 0o777, 0o600);

  for (const bad of ['', 'a\nb', 'x'.repeat(65)]) {
    r = run('unpair', bad);
    assert.strictEqual(r.code, 1, `fingerprint ${JSON.stringify(bad)} is refused`);
  }
  fs.writeFileSync(tokens, '{ not json');
  r = run('unpair', 'zzzz9999');
  assert.strictEqual(r.code, 1);
  assert.strictEqual(fs.readFileSync(tokens, 'utf8'), '{ not json', 'a file it cannot read is left as it is');
}

// The bridge daemon's stand-in: standby starts it detached and returns.
function waitFor(condition) {
  for (let i = 0; i < 200 && !condition(); ++i) spawnSync('sleep', ['0.05']);
  return condition();
}
function pairPhone(code, label) {
  const r = spawnSync(process.execPath, [phone, ttsDir, code, label], { encoding: 'utf8' });
  return { code: r.status, out: r.stdout.trim() };
}
function writeCode(code, expiresAt) {
  fs.writeFileSync(path.join(ttsDir, 'active-pair-code.json'), JSON.stringify({ code, expiresAt }), { mode: 0o600 });
}
{
  const pidFile = path.join(ttsDir, 'daemon.pid');
  const tokens = path.join(ttsDir, 'bridge-tokens.json');
  fs.rmSync(pidFile, { force: true });
  fs.rmSync(tokens, { force: true });
  let r = run('standby');
  assert.strictEqual(r.code, 0, r.err);
  assert.ok(waitFor(() => fs.existsSync(pidFile)), 'the daemon writes its pid file');
  const pid = Number(fs.readFileSync(pidFile, 'utf8').trim());
  // Whatever happens below, the detached daemon does not outlive the test.
  process.on('exit', () => { try { process.kill(pid, 'SIGKILL'); } catch (_) { /* gone */ } });
  assert.ok(alive(pid), 'the daemon runs after standby returned');
  assert.strictEqual(fs.statSync(path.join(ttsDir, 'bridge.sock')).mode & 0o077, 0, 'only this account reaches it');
  r = run('standby');
  assert.strictEqual(r.code, 0);
  assert.match(r.out, /already running/);
  assert.strictEqual(Number(fs.readFileSync(pidFile, 'utf8').trim()), pid, 'one daemon');

  assert.match(pairPhone('123456', 'Phone').out, /^409 /, 'no code shown');
  writeCode('042042', Date.now() + 300000);
  assert.match(pairPhone('000000', 'Phone').out, /^403 .*wrong code/);
  r = pairPhone('042042', 'Ann\'s iPhone');
  assert.strictEqual(r.code, 0, r.out);
  const secret = JSON.parse(r.out.slice(4)).token;
  let list = JSON.parse(fs.readFileSync(tokens, 'utf8'));
  assert.strictEqual(list.tokens.length, 1);
  assert.strictEqual(list.tokens[0].label, 'Ann\'s iPhone');
  assert.strictEqual(list.tokens[0].token, secret);
  assert.ok(Number.isInteger(list.tokens[0].createdAt));
  assert.strictEqual(fs.statSync(tokens).mode & 0o777, 0o600);
  assert.match(pairPhone('042042', 'Again').out, /^403 /, 'a code pairs one phone');
  assert.ok(!fs.readFileSync(path.join(ttsDir, 'daemon.log'), 'utf8').includes(secret), 'tokens are never logged');

  writeCode('111111', Date.now() - 1);
  assert.match(pairPhone('111111', 'Late').out, /^403 .*expired/);
  writeCode('222222', Date.now() + 300000);
  for (let i = 0; i < 5; ++i) pairPhone('999999', 'Guess');
  assert.match(pairPhone('222222', 'Right at last').out, /^403 /, 'five wrong guesses use a code up');

  // Unpairing while the daemon runs goes through it, the file's one writer.
  r = run('unpair', secret.slice(0, 8));
  assert.strictEqual(r.code, 0, r.err);
  assert.match(r.out, /unpaired Ann's iPhone/);
  list = JSON.parse(fs.readFileSync(tokens, 'utf8'));
  assert.deepStrictEqual(list.tokens, []);
  assert.match(fs.readFileSync(path.join(ttsDir, 'daemon.log'), 'utf8'), /unpaired /);
  r = run('unpair', 'nomatch0');
  assert.strictEqual(r.code, 1);

  r = run('stop-daemon');
  assert.strictEqual(r.code, 0, r.err);
  assert.ok(waitGone(pid));
  assert.ok(!fs.existsSync(pidFile), 'the daemon removes its own pid file when it stops');
}

// The command line.
assert.strictEqual(run().code, 2);
assert.strictEqual(run('frobnicate').code, 2);
assert.strictEqual(run('unpair').code, 2);
assert.strictEqual(run('install', 'extra').code, 2);

fs.rmSync(root, { recursive: true, force: true });
console.log('ctl.js: all checks passed');
