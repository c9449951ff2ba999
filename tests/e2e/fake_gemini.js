// Shared by the companion script's tests: a fake Gemini service on the
// loopback address that records each request and gives the answer set last,
// and a run of the script that collects its output.
'use strict';
const http = require('http');
const { spawn } = require('child_process');

// { endpoint, requests, answer(status, body), close() }
async function startFakeGemini(route) {
  const requests = [];
  let answer = { status: 500, body: {} };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests.push({ url: req.url, headers: req.headers, body: JSON.parse(body) });
      res.writeHead(answer.status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(answer.body));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    endpoint: `http://127.0.0.1:${server.address().port}${route}`,
    requests,
    answer(status, body) { answer = { status, body }; },
    close() { return new Promise((r) => server.close(r)); },
  };
}

// Runs `node script args` with only PATH and HOME of ours plus `env`;
// resolves to { code, out, err, output (both, in order), last (its last line) }.
function runScript(script, args, env) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [script, ...args], {
      env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env },
    });
    let out = '';
    let err = '';
    let output = '';
    child.stdout.on('data', (d) => { out += d; output += d; });
    child.stderr.on('data', (d) => { err += d; output += d; });
    child.on('close', (code) => resolve({ code, out, err: err.trim(), output, last: output.trim().split('\n').pop() }));
  });
}

module.exports = { startFakeGemini, runScript };
