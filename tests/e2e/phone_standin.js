// A phone pairing with the bridge daemon's stand-in, as the iPhone app
// would: sends the code the user read off the screen.
//   node phone_standin.js <pairing folder> <code> <label>
// Prints the daemon's answer; exit status 0 when it paired, 1 otherwise.
'use strict';
const http = require('http');
const path = require('path');

const [dir, code, label] = process.argv.slice(2);
const request = http.request({ socketPath: path.join(dir, 'bridge.sock'), method: 'POST', path: '/pair',
                               headers: { 'content-type': 'application/json' }, timeout: 5000 }, (response) => {
  let text = '';
  response.setEncoding('utf8');
  response.on('data', (chunk) => { text += chunk; });
  response.on('end', () => {
    console.log(`${response.statusCode} ${text}`);
    process.exitCode = response.statusCode === 200 ? 0 : 1;
  });
});
request.on('timeout', () => request.destroy(new Error('no answer within 5 s')));
request.on('error', (error) => {
  console.log(`error ${error.message}`);
  process.exitCode = 1;
});
request.end(JSON.stringify({ code, label }));
