// The companion script's image description against a fake Gemini service
// on the loopback address: the image travels as inline PNG data with the key
// in a header, the answer's text comes out on standard output, and a refusal,
// an unreachable service, a missing key or image end with status 1 and one
// clear line on standard error, never the key.
//   node tts_js_describe.js <path of tts.js>
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startFakeGemini, runScript } = require('./fake_gemini');

const script = process.argv[2];
const key = 'AIza-fake-describe-key';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tts-describe-'));
const image = path.join(dir, 'tts-clip-TEST.png');
const pngBytes = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
fs.writeFileSync(image, pngBytes);

function run(env, args = ['--describe-image', image]) {
  return runScript(script, args, env);
}

async function main() {
  const gemini = await startFakeGemini('/v1beta/models/flash:generateContent');
  const { endpoint, requests } = gemini;

  gemini.answer(200, { candidates: [{ content: { parts: [{ text: ' A bar chart of sales ' }, { text: 'by month.\n' }] } }] });
  let r = await run({ GOOGLE_API_KEY: key, TTS_DESCRIBE_ENDPOINT: endpoint });
  assert.strictEqual(r.code, 0, r.err);
  assert.strictEqual(r.out, 'A bar chart of sales by month.\n');
  assert.strictEqual(requests.length, 1);
  assert.strictEqual(requests[0].headers['x-goog-api-key'], key);
  assert.ok(!requests[0].url.includes(key));
  const inline = requests[0].body.contents[0].parts.find((p) => p.inlineData).inlineData;
  assert.strictEqual(inline.mimeType, 'image/png');
  assert.deepStrictEqual(Buffer.from(inline.data, 'base64'), pngBytes);

  gemini.answer(429, { error: { message: `rate limited for ${key}` } });
  r = await run({ GOOGLE_API_KEY: key, TTS_DESCRIBE_ENDPOINT: endpoint });
  assert.strictEqual(r.code, 1);
  assert.strictEqual(r.out, '');
  assert.strictEqual(r.err, 'Gemini answered HTTP 429: rate limited for [redacted]');

  gemini.answer(200, { candidates: [] });
  r = await run({ GOOGLE_API_KEY: key, TTS_DESCRIBE_ENDPOINT: endpoint });
  assert.strictEqual(r.code, 1);
  assert.strictEqual(r.err, 'Gemini answered without a description');

  await gemini.close();
  r = await run({ GOOGLE_API_KEY: key, TTS_DESCRIBE_ENDPOINT: endpoint });
  assert.strictEqual(r.code, 1);
  assert.match(r.err, /^the image description service cannot be reached \(ECONNREFUSED\)$/);

  r = await run({ TTS_DESCRIBE_ENDPOINT: endpoint });
  assert.strictEqual(r.code, 1);
  assert.strictEqual(r.err, 'image description needs a Gemini API key (GOOGLE_API_KEY is not set)');

  r = await run({ GOOGLE_API_KEY: key, TTS_DESCRIBE_ENDPOINT: endpoint }, ['--describe-image', path.join(dir, 'gone.png')]);
  assert.strictEqual(r.code, 1);
  assert.match(r.err, /^cannot read the image: ENOENT/);

  r = await run({ GOOGLE_API_KEY: key }, ['--describe-image']);
  assert.strictEqual(r.code, 1);
  assert.strictEqual(r.err, 'usage: tts.js --describe-image IMAGE.png');

  fs.rmSync(dir, { recursive: true, force: true });
  console.log('tts.js --describe-image: ok');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
