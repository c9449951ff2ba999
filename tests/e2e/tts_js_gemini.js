// The companion script's Gemini mode against a fake Gemini service on the
// loopback address: the key travels in a header and nowhere else, the audio
// becomes a WAV, refusals become a one-line reason without the key, and with
// no service reachable espeak-ng speaks instead.
//   node tts_js_gemini.js <path of tts.js>
'use strict';
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startFakeGemini, runScript } = require('./fake_gemini');

const script = process.argv[2];
const key = 'AIza-fake-key-for-tests';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tts-js-'));
const textFile = path.join(dir, 'text');
fs.writeFileSync(textFile, 'Hello from the test.');

function run(env, args = [textFile, path.join(dir, 'out.wav'), '--gemini']) {
  return runScript(script, args, { TTS_VOICE: 'Kore', ...env });
}

async function main() {
  const gemini = await startFakeGemini('/v1beta/models/tts:generateContent');
  const { endpoint, requests } = gemini;

  // Audio: 0.5 s of a tone as 24 kHz 16-bit PCM.
  const pcm = Buffer.alloc(24000);
  for (let i = 0; i < 12000; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin(i / 8)), i * 2);
  gemini.answer(200, { candidates: [{ content: { parts: [{ inlineData: {
    mimeType: 'audio/L16;codec=pcm;rate=24000', data: pcm.toString('base64') } }] } }] });
  let r = await run({ GOOGLE_API_KEY: key, TTS_GEMINI_ENDPOINT: endpoint });
  assert.strictEqual(r.code, 0, r.output);
  const wav = fs.readFileSync(path.join(dir, 'out.wav'));
  assert.strictEqual(wav.toString('ascii', 0, 4), 'RIFF');
  assert.strictEqual(wav.readUInt32LE(24), 24000);
  assert.strictEqual(wav.length, 44 + pcm.length);
  assert.strictEqual(requests.length, 1);
  assert.strictEqual(requests[0].headers['x-goog-api-key'], key);
  assert.ok(!requests[0].url.includes(key), 'the key is in the URL');
  assert.strictEqual(requests[0].body.contents[0].parts[0].text, 'Hello from the test.');
  assert.strictEqual(requests[0].body.generationConfig.speechConfig.voiceConfig.prebuiltVoiceConfig.voiceName, 'Kore');

  // A refusal: exit 1, the reason last, the key nowhere in the output.
  gemini.answer(400, { error: { message: `API key not valid: ${key}` } });
  r = await run({ GOOGLE_API_KEY: key, TTS_GEMINI_ENDPOINT: endpoint });
  assert.strictEqual(r.code, 1);
  assert.strictEqual(r.last, 'Gemini answered HTTP 400: API key not valid: [redacted]');
  assert.ok(!r.output.includes(key));

  // Nothing reachable: espeak-ng speaks, the WAV is still written.
  await gemini.close();
  fs.rmSync(path.join(dir, 'out.wav'), { force: true });
  r = await run({ GOOGLE_API_KEY: key, TTS_GEMINI_ENDPOINT: endpoint });
  assert.strictEqual(r.code, 0, r.output);
  assert.ok(fs.statSync(path.join(dir, 'out.wav')).size > 1000);
  assert.ok(!r.output.includes(key));

  // No key, or no --gemini: refused before anything is asked.
  r = await run({ TTS_GEMINI_ENDPOINT: endpoint });
  assert.deepStrictEqual([r.code, r.last], [1, 'no GOOGLE_API_KEY']);
  r = await run({ GOOGLE_API_KEY: key }, [textFile, path.join(dir, 'x.wav')]);
  assert.strictEqual(r.code, 1);
  assert.match(r.last, /^usage:/);

  fs.rmSync(dir, { recursive: true, force: true });
  console.log('tts.js gemini: all passed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
