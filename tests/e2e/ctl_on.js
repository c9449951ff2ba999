// `tts on --source <agent>` in a scratch home, against a stand-in of the
// service's control socket that records what it is told and lists an
// attached session in state.json as the service does. Each agent's newest
// session of the current folder is found by that agent's own layout (and
// sessions of other folders, sub-agents and older ones are passed over),
// from the folder itself and from a folder below it, where the nearest
// folder with a session wins; what cannot be done is said: no service, no
// session here, a wrong command line. `tts --help` prints the usage of `tts`.
// Run through the companion script and through the `tts` launcher linked
// onto the PATH.
//   node ctl_on.js <path of ctl.js> <path of the tts launcher>
'use strict';
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const [ctl, launcher] = process.argv.slice(2).map((p) => path.resolve(p));
const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ctl-on-')));
const home = path.join(root, 'home');
const data = path.join(root, 'data');
const tts = path.join(home, '.claude', 'tts');
const state = path.join(tts, 'state.json');
const sock = path.join(tts, 'service.sock');
fs.mkdirSync(tts, { recursive: true, mode: 0o700 });
// The `tts` command as install-user.sh puts it on the PATH: a link to the launcher.
const bin = path.join(root, 'bin');
fs.mkdirSync(bin);
fs.symlinkSync(launcher, path.join(bin, 'tts'));

function write(file, text, ageSeconds = 0) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  const when = new Date(Date.now() - ageSeconds * 1000);
  fs.utimesSync(file, when, when);
}
const line = (o) => JSON.stringify(o) + '\n';

// `env` replaces variables of the tool's environment (undefined: unset);
// `script` runs another copy of the tool.
function run(args, cwd, viaLauncher = false, { env: changes = {}, script = ctl } = {}) {
  return new Promise((resolve) => {
    const env = { PATH: `${bin}:${process.env.PATH}`, HOME: home, XDG_DATA_HOME: data };
    for (const [name, value] of Object.entries(changes)) {
      if (value === undefined) delete env[name];
      else env[name] = value;
    }
    const child = viaLauncher ? spawn(path.join(bin, 'tts'), args, { cwd, env })
                              : spawn(process.execPath, [script, ...args], { cwd, env });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (code) => resolve({ code, out, err }));
  });
}

// The service's stand-in: one JSON line per connection, its side ended once
// the line is read; an attach is listed in state.json's "sessions", unless
// another program holds state.json's lock (the attach then waits, unwritten).
// A silent stand-in reads and never answers (a stopped service).
const heard = [];
const connections = new Set();
function listen(silent = false) {
  return new Promise((resolve) => {
    const server = net.createServer({ allowHalfOpen: silent }, (c) => {
      connections.add(c);
      c.on('close', () => connections.delete(c));
      let text = '';
      c.on('data', (d) => { text += d; });
      c.on('end', () => {
        if (!text.trim()) return;
        const command = JSON.parse(text.trim());
        heard.push(command);
        if (command.cmd !== 'attach' || silent || fs.existsSync(state + '.lock')) return;
        let doc = {};
        try { doc = JSON.parse(fs.readFileSync(state, 'utf8')); } catch (_) { /* none yet */ }
        doc.sessions = (doc.sessions || []).concat([{ id: command.id, cwd: command.cwd, transcript: command.transcript,
                                                      source: command.source }]);
        fs.writeFileSync(state, JSON.stringify(doc));
      });
    });
    server.listen(sock, () => resolve(server));
  });
}

async function main() {
  const project = path.join(root, 'work', 'my_app.v2');  // "." and "_": Claude Code names its folder otherwise
  const sub = path.join(project, 'src', 'lib');
  const elsewhere = path.join(root, 'work', 'other');
  const lossyTwin = path.join(root, 'work', 'my-app-v2');  // the same Claude Code folder name
  for (const d of [sub, elsewhere, lossyTwin]) fs.mkdirSync(d, { recursive: true });

  // --- refusals before anything is found -----------------------------------
  // Not running: the command it names to start Murla is one this user can
  // type as shown. `murla` where the PATH finds it; else the program
  // installed beside the tool; else the run.sh of its source folder.
  const withMurla = path.join(root, 'with-murla');
  const stub = (file) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  };
  stub(path.join(withMurla, 'murla'));
  const prefix = path.join(root, 'prefix');
  const installedCtl = path.join(prefix, 'share', 'murla', 'scripts', 'ctl.js');
  fs.mkdirSync(path.dirname(installedCtl), { recursive: true });
  fs.copyFileSync(ctl, installedCtl);
  const runScript = path.resolve(path.dirname(ctl), '..', '..', 'run.sh');
  const notRunning = (command) => new RegExp('^tts: Murla is not running \\(no service at .*service\\.sock\\); ' +
                                             `start it with "${command.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}", then run this again\n$`);
  const startCases = [
    ['murla on the PATH', { PATH: `${withMurla}:${bin}` }, ctl, 'murla'],
    ['the copy in the source folder', { PATH: bin }, ctl, runScript],
    ['an installed copy, murla not on the PATH', { PATH: bin }, installedCtl, null],
  ];
  for (const [why, env, script, named] of startCases) {
    if (named === null) stub(path.join(prefix, 'bin', 'murla'));
    const command = named === null ? path.join(prefix, 'bin', 'murla') : named;
    const r = await run(['on', '--source', 'codex'], project, false, { env, script });
    assert.strictEqual(r.code, 1, `${why}: ${r.err}`);
    assert.match(r.err, notRunning(command), why);
    if (command !== 'murla') fs.accessSync(command, fs.constants.X_OK);
  }
  let r = await run(['on', '--source', 'codex'], project);
  assert.strictEqual(r.code, 1, r.err);
  assert.match(r.err, /^tts: Murla is not running \(no service at .*service\.sock\); start it with "/);
  r = await run(['on'], project);
  assert.strictEqual(r.code, 2);
  assert.match(r.err, /usage: tts on --source AGENT/);
  r = await run(['on', '--source', 'claude'], project);
  assert.strictEqual(r.code, 2);
  assert.match(r.err, /unknown agent "claude"; one of claude-code, codex, gemini, opencode, aider, cline, pi/);
  r = await run(['on', '--source', 'pi', 'extra'], project);
  assert.strictEqual(r.code, 2);
  for (const flag of ['--help', '-h']) {
    r = await run([flag], sub, true);
    assert.strictEqual(r.code, 0, r.err);
    assert.match(r.out, /^usage: tts COMMAND\n/);
    assert.match(r.out, /^  tts on --source AGENT /m);
    assert.match(r.out, /^  tts -h, --help /m);
    assert.doesNotMatch(r.out + r.err, /ctl/);
  }
  r = await run(['frobnicate'], project, true);
  assert.strictEqual(r.code, 2);
  assert.match(r.err, /^tts: unknown command "frobnicate"\nusage: tts COMMAND\n/);
  fs.writeFileSync(sock, 'not a socket');
  r = await run(['on', '--source', 'pi'], project);
  assert.strictEqual(r.code, 1);
  assert.match(r.err, /is not Murla's socket; nothing was sent/);
  fs.unlinkSync(sock);

  // --- each agent's sessions, as each writes them -----------------------------
  const projects = path.join(home, '.claude', 'projects');
  const ccFolder = path.join(projects, project.replace(/[^A-Za-z0-9]/g, '-'));
  const ccUser = (cwd) => line({ type: 'user', cwd, message: { role: 'user', content: 'hi' } });
  write(path.join(ccFolder, '11111111-0000-4000-8000-000000000001.jsonl'), ccUser(project), 300);
  write(path.join(ccFolder, '11111111-0000-4000-8000-000000000002.jsonl'), ccUser(project), 60);
  write(path.join(ccFolder, 'agent-5ub1.jsonl'), ccUser(project), 1);  // a sub-agent's
  write(path.join(ccFolder, '11111111-0000-4000-8000-000000000003.jsonl'), ccUser(lossyTwin), 2);  // the twin's

  const codexId = (n) => `22222222-0000-4000-8000-00000000000${n}`;
  const rollout = (n, cwd, age) => write(
    path.join(home, '.codex', 'sessions', '2026', '06', `0${n}`, `rollout-2026-06-0${n}T10-00-00-${codexId(n)}.jsonl`),
    line({ type: 'session_meta', payload: { id: codexId(n), cwd, instructions: 'x'.repeat(20000) } }), age);
  rollout(1, project, 300);
  rollout(2, project, 60);
  rollout(3, elsewhere, 1);

  const hash = crypto.createHash('sha256').update(project).digest('hex');
  const chats = path.join(home, '.gemini', 'tmp', hash, 'chats');
  write(path.join(chats, 'session-2026-06-06T10-00-aaaa1111.json'), '{"messages":[]}', 300);
  write(path.join(chats, 'session-2026-06-06T10-05-bbbb2222.json'), '{"messages":[]}', 60);
  const otherHash = crypto.createHash('sha256').update(elsewhere).digest('hex');
  write(path.join(home, '.gemini', 'tmp', otherHash, 'chats', 'session-2026-06-06T10-09-cccc3333.json'), '{}', 1);

  const storage = path.join(data, 'opencode', 'storage');
  const ocSession = (id, directory, age, extra = {}, messages = true) => {
    write(path.join(storage, 'session', 'proj1', `${id}.json`),
          JSON.stringify(Object.assign({ id, directory, time: { created: 1, updated: Date.now() - age * 1000 } }, extra)),
          age);
    if (messages) write(path.join(storage, 'message', id, 'msg_1.json'), '{"role":"user"}', age);
  };
  ocSession('ses_old', project, 300);
  ocSession('ses_ours', project, 60);
  ocSession('ses_child', project, 2, { parentID: 'ses_ours' });  // a sub-agent's session
  ocSession('ses_empty', project, 1, {}, false);                  // nothing said yet
  ocSession('ses_elsewhere', elsewhere, 1);

  const piFolder = path.join(home, '.pi', 'agent', 'sessions', `--${project.slice(1).replace(/\//g, '-')}--`);
  const piHeader = (id) => line({ type: 'session', version: 3, id, cwd: project });
  write(path.join(piFolder, `2026-06-06T10-00-00-000Z_33333333-0000-4000-8000-000000000001.jsonl`),
        piHeader('33333333-0000-4000-8000-000000000001'), 300);
  write(path.join(piFolder, `2026-06-06T10-05-00-000Z_33333333-0000-4000-8000-000000000002.jsonl`),
        piHeader('33333333-0000-4000-8000-000000000002'), 60);

  // Aider: the history at the top of the git work tree, run from a folder in it.
  fs.mkdirSync(path.join(project, '.git'));
  write(path.join(project, '.aider.chat.history.md'), '\n# aider chat started at 2026-06-06 10:00:00\n\n');
  const aiderId = 'aider-' + crypto.createHash('md5').update(path.join(project, '.aider.chat.history.md'))
    .digest('hex').slice(0, 16);

  // Cline: one folder per task in VS Code's storage; the task's first request
  // names the folder in its environment details. Its file list holds quotes,
  // brackets and braces inside strings, and is longer than one read.
  const clineTasks = path.join(home, '.config', 'Code', 'User', 'globalStorage', 'saoudrizwan.claude-dev', 'tasks');
  const fileList = Array.from({ length: 2000 }, (_, i) => `src/a"b[${i}]{x}.txt`).join('\n');
  const clineTask = (id, age, task, details) => write(path.join(clineTasks, id, 'api_conversation_history.json'),
    JSON.stringify([
      { role: 'user', content: [{ type: 'text', text: `<task>\n${task}\n</task>` }].concat(
        details === null ? [] : [{ type: 'text', text: `<environment_details>\n# VSCode Visible Files\n(No visible files)\n\n${details}\n</environment_details>` }]),
        ts: Number(id) },
      { role: 'assistant', content: [{ type: 'text', text: 'On it.' }], ts: Number(id) + 1 },
    ]), age);
  const cwdLine = (folder) => `# Current Working Directory (${folder}) Files\n${fileList}`;
  clineTask('1780000000001', 300, 'older task', cwdLine(project));
  clineTask('1780000000002', 60, 'the task', cwdLine(project));
  // Words the user typed are not the folder: only the environment details say it.
  clineTask('1780000000003', 1, `# Current Working Directory (${project}) Files`, cwdLine(elsewhere));
  clineTask('1780000000004', 2, 'no details', null);

  const server = await listen();
  try {
    const expected = {
      'claude-code': { id: '11111111-0000-4000-8000-000000000002', transcript: path.join(ccFolder, '11111111-0000-4000-8000-000000000002.jsonl'), cwd: project },
      codex: { id: codexId(2), transcript: path.join(home, '.codex/sessions/2026/06/02', `rollout-2026-06-02T10-00-00-${codexId(2)}.jsonl`), cwd: project },
      gemini: { id: 'session-2026-06-06T10-05-bbbb2222', transcript: path.join(chats, 'session-2026-06-06T10-05-bbbb2222.json'), cwd: project },
      opencode: { id: 'ses_ours', transcript: path.join(storage, 'message', 'ses_ours'), cwd: project },
      pi: { id: '33333333-0000-4000-8000-000000000002', transcript: path.join(piFolder, '2026-06-06T10-05-00-000Z_33333333-0000-4000-8000-000000000002.jsonl'), cwd: project },
      aider: { id: aiderId, transcript: path.join(project, '.aider.chat.history.md'), cwd: project },
      cline: { id: '1780000000002', transcript: path.join(clineTasks, '1780000000002', 'api_conversation_history.json'),
               cwd: project },
    };
    // Every agent, from the project's folder and from a folder two levels
    // below it: the project's session either way.
    let viaLauncher = false;
    for (const from of [project, sub]) {
      for (const [source, want] of Object.entries(expected)) {
        viaLauncher = !viaLauncher;  // the two forms by turns
        const word = source === 'cline' ? 'task' : 'session';
        fs.writeFileSync(state, '{}');
        heard.length = 0;
        r = await run(['on', '--source', source], from, viaLauncher);
        assert.strictEqual(r.code, 0, `${source} from ${from}: ${r.err}`);
        assert.deepStrictEqual(heard, [Object.assign({ cmd: 'attach', proto: 1, source }, want)], `${source} from ${from}`);
        assert.match(r.out, new RegExp(`^attached .* ${word} ${want.id} \\(`), r.out);
        // Run again: already listed, said so.
        r = await run(['on', '--source', source], from, !viaLauncher);
        assert.strictEqual(r.code, 0, r.err);
        assert.match(r.out, new RegExp(`^already narrating .* ${word} ${want.id}`), r.out);
      }
    }

    // The nearest folder with a session wins over a newer session further up.
    const src = path.join(project, 'src');
    write(path.join(projects, src.replace(/[^A-Za-z0-9]/g, '-'), '11111111-0000-4000-8000-000000000009.jsonl'), ccUser(src), 900);
    rollout(9, src, 900);
    ocSession('ses_src', src, 900);
    clineTask('1780000000009', 900, 'the src task', cwdLine(src));
    const nearer = {
      'claude-code': '11111111-0000-4000-8000-000000000009', codex: codexId(9), opencode: 'ses_src', cline: '1780000000009',
    };
    for (const [source, id] of Object.entries(nearer)) {
      fs.writeFileSync(state, '{}');
      heard.length = 0;
      r = await run(['on', '--source', source], sub);
      assert.strictEqual(r.code, 0, `${source}: ${r.err}`);
      assert.strictEqual(heard.length, 1, source);
      assert.strictEqual(heard[0].id, id, source);
      assert.strictEqual(heard[0].cwd, src, source);
    }

    // A folder where the agent has no session, nor any folder above it: the
    // folder looked in is named as this environment places it, with the XDG
    // variables set and unset.
    heard.length = 0;
    const none = path.join(root, 'work');
    const config = path.join(root, 'config');
    const clineUnder = (base) => path.join(base, 'Code', 'User', 'globalStorage', 'saoudrizwan.claude-dev', 'tasks');
    const places = [
      [{ XDG_CONFIG_HOME: undefined }, { opencode: path.join(data, 'opencode', 'storage'), cline: clineUnder(path.join(home, '.config')) }],
      [{ XDG_CONFIG_HOME: config, XDG_DATA_HOME: undefined },
       { opencode: path.join(home, '.local', 'share', 'opencode', 'storage'), cline: clineUnder(config) }],
    ];
    for (const [env, xdgPlaced] of places) {
      const lookedIn = Object.assign({
        'claude-code': projects,
        codex: path.join(home, '.codex', 'sessions'),
        gemini: path.join(home, '.gemini', 'tmp', '<project hash>', 'chats'),
        pi: path.join(home, '.pi', 'agent', 'sessions'),
        aider: '.aider.chat.history.md in each of those folders',
      }, xdgPlaced);
      for (const source of Object.keys(expected)) {
        r = await run(['on', '--source', source], none, false, { env });
        assert.strictEqual(r.code, 1, source);
        const word = source === 'cline' ? 'task' : 'session';
        assert.match(r.err, new RegExp(`^tts: no .* ${word} for ${none.replace(/[.]/g, '\\.')} or a folder above it \\(looked in `),
                     r.err);
        assert.ok(r.err.endsWith(`(looked in ${lookedIn[source]})\n`), `${source} ${JSON.stringify(env)}: ${r.err}`);
      }
    }
    assert.deepStrictEqual(heard, [], 'nothing is sent when nothing is found');

    // Another program holds state.json's lock for longer than the tool
    // waits: the service took the attach and narrates it, its write waits
    // for the lock, and that is what is said.
    fs.writeFileSync(state, '{}');
    fs.writeFileSync(state + '.lock', String(process.pid));
    heard.length = 0;
    r = await run(['on', '--source', 'pi'], project);
    fs.unlinkSync(state + '.lock');
    assert.strictEqual(r.code, 0, r.err);
    assert.strictEqual(heard.length, 1);
    assert.match(r.out, new RegExp(`^attached .* session ${expected.pi.id} \\(.*\\); it waits to be written to ` +
                                   `${state.replace(/[.]/g, '\\.')}, whose lock ${state.replace(/[.]/g, '\\.')}\\.lock ` +
                                   `is held by pid ${process.pid}\n$`), r.out);
  } finally {
    server.close();
  }

  // A service that never reads what it is sent (stopped): the tool gives up
  // after its bound and says the session is not attached.
  const silent = await listen(true);
  try {
    heard.length = 0;
    r = await run(['on', '--source', 'pi'], project);
    assert.strictEqual(r.code, 1, r.out);
    assert.match(r.err, /^tts: Murla did not answer at .*service\.sock within 10 s; .* session 33333333-0000-4000-8000-000000000002 is not attached\n$/, r.err);
  } finally {
    for (const c of connections) c.destroy();
    silent.close();
  }
  fs.rmSync(root, { recursive: true, force: true });
  console.log('tts on: every agent found by its own layout, from its folder and below it, both forms; every refusal said');
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
