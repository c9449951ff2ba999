#!/usr/bin/env node
// Murla's companion speech script, Gemini voice mode:
//
//   node tts.js TEXT_FILE OUT_WAV --gemini [--play]
//   node tts.js --describe-image IMAGE.png
//
// Reads the text (UTF-8), has Google's Gemini speech model say it with the
// voice named by TTS_VOICE (default "Kore") using the key in GOOGLE_API_KEY,
// and writes a WAV file at OUT_WAV. The key goes in a request header only,
// never in a URL or a message. When the service cannot be reached at all
// (no network), espeak-ng speaks the text instead, so narration goes on.
// With --play the WAV is also played on a local player unless TTS_PLAYER is
// "none". Exit status 0 on success; otherwise 1 with the reason as the last
// line of output.
//
// --describe-image asks Gemini for a short spoken description of a PNG
// image (the user's GOOGLE_API_KEY, as for the voice) and prints it on
// standard output; with no key or no service reachable it exits 1 with the
// reason on standard error. The image leaves the machine only then.
'use strict';

const fs = require('fs');
const path = require('path');
const os = require('os');
const { spawnSync } = require('child_process');

const DEFAULT_ENDPOINT =
  'https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash-preview-tts:generateContent';
const DEFAULT_DESCRIBE_ENDPOINT =
  'https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:generateContent';
const DESCRIBE_PROMPT = 'Describe this image in two or three plain sentences, to be read aloud to someone ' +
  'who cannot see it. Read out any important text in it. No markdown.';
// The caller waits at most 60 s for the whole run.
const DESCRIBE_TIMEOUT_MS = 50000;
const MAX_IMAGE_BYTES = 20 * 1024 * 1024;
const REQUEST_TIMEOUT_MS = 60000;
// Gemini's prebuilt voices with a female timbre; the fallback voice follows it.
const FEMALE_VOICES = new Set(['Zephyr', 'Kore', 'Leda', 'Aoede', 'Callirrhoe', 'Autonoe', 'Despina', 'Erinome',
  'Laomedeia', 'Achernar', 'Gacrux', 'Pulcherrima', 'Vindemiatrix', 'Sulafat']);

class Failure extends Error {}

function redact(text, key) {
  return key ? String(text).split(key).join('[redacted]') : String(text);
}

// 16-bit mono PCM in a 44-byte RIFF/WAVE header.
function wavFile(pcm, rate) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + pcm.length, 4);
  header.write('WAVE', 8, 'ascii');
  header.write('fmt ', 12, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(pcm.length, 40);
  return Buffer.concat([header, pcm]);
}

function which(program) {
  for (const dir of (process.env.PATH || '').split(':')) {
    if (!dir) continue;
    const candidate = path.join(dir, program);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch (_) { /* next */ }
  }
  return null;
}

// A temporary file beside the target, renamed over it once complete. It is
// named after the target, so that whoever asked for the target can tell it
// as its own should this process be killed before removing it.
function replaceWith(outWav, write) {
  const stem = path.basename(outWav).replace(/\.wav$/i, '');
  const tmp = path.join(path.dirname(path.resolve(outWav)), `.tts-${stem}-${process.pid}-${Date.now()}.wav`);
  try {
    write(tmp);
    if (fs.statSync(tmp).size <= 44) throw new Failure('no audio was produced');
    fs.renameSync(tmp, outWav);
  } finally {
    fs.rmSync(tmp, { force: true });
  }
}

// One generateContent request; the parts of the first candidate's answer.
// A refusal becomes a one-line Failure without the key; a failed
// connection is thrown as fetch threw it.
async function postGemini(endpoint, body, key, timeoutMs) {
  const response = await fetch(endpoint, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-goog-api-key': key },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const answer = await response.text();
  let parsed = null;
  try { parsed = JSON.parse(answer); } catch (_) { /* reported below */ }
  if (!response.ok) {
    const message = parsed && parsed.error && parsed.error.message ? parsed.error.message : answer.slice(0, 200);
    throw new Failure(redact(`Gemini answered HTTP ${response.status}: ${message}`.replace(/\s+/g, ' '), key));
  }
  return parsed && parsed.candidates && parsed.candidates[0] && parsed.candidates[0].content &&
    parsed.candidates[0].content.parts || [];
}

async function askGemini(text, voice, key) {
  const endpoint = process.env.TTS_GEMINI_ENDPOINT || DEFAULT_ENDPOINT;
  const body = {
    contents: [{ parts: [{ text }] }],
    generationConfig: {
      responseModalities: ['AUDIO'],
      speechConfig: { voiceConfig: { prebuiltVoiceConfig: { voiceName: voice } } },
    },
  };
  const parts = await postGemini(endpoint, body, key, REQUEST_TIMEOUT_MS);
  const audio = parts.find((p) => p.inlineData && p.inlineData.data);
  if (!audio) throw new Failure('Gemini answered without audio');
  const rate = Number((/rate=(\d+)/.exec(audio.inlineData.mimeType || '') || [])[1]) || 24000;
  return { pcm: Buffer.from(audio.inlineData.data, 'base64'), rate };
}

function unreachable(error) {
  // fetch reports a failed connection as a TypeError whose cause names it.
  return error instanceof TypeError || (error && error.name === 'TimeoutError');
}

function speakWithEspeak(textFile, voice, outWav) {
  const program = which('espeak-ng') || which('espeak');
  if (!program) throw new Failure('espeak-ng not found (install the espeak-ng package)');
  const variant = FEMALE_VOICES.has(voice) ? '+f3' : '+m3';
  replaceWith(outWav, (tmp) => {
    const done = spawnSync(program, ['-v', 'en-us' + variant, '-w', tmp, '-f', textFile], { encoding: 'utf8' });
    if (done.error || done.status !== 0) throw new Failure(`espeak-ng failed (${done.status})`);
  });
}

function play(outWav) {
  if ((process.env.TTS_PLAYER || '') === 'none') return;
  for (const program of ['paplay', 'pw-play', 'aplay']) {
    const found = which(program);
    if (found) {
      spawnSync(found, [outWav], { stdio: 'ignore' });
      return;
    }
  }
  console.error('no audio player found (paplay, pw-play, aplay); the WAV is written');
}

async function describeImage(imagePath) {
  const key = process.env.GOOGLE_API_KEY || '';
  if (!key) throw new Failure('image description needs a Gemini API key (GOOGLE_API_KEY is not set)');
  let image;
  try {
    const size = fs.statSync(imagePath).size;
    if (size > MAX_IMAGE_BYTES) throw new Failure('the image is larger than 20 MB');
    image = fs.readFileSync(imagePath);
  } catch (e) {
    if (e instanceof Failure) throw e;
    throw new Failure(`cannot read the image: ${e.message}`);
  }
  const endpoint = process.env.TTS_DESCRIBE_ENDPOINT || DEFAULT_DESCRIBE_ENDPOINT;
  const body = {
    contents: [{ parts: [{ text: DESCRIBE_PROMPT }, { inlineData: { mimeType: 'image/png', data: image.toString('base64') } }] }],
  };
  let parts;
  try {
    parts = await postGemini(endpoint, body, key, DESCRIBE_TIMEOUT_MS);
  } catch (error) {
    if (!unreachable(error)) throw error;
    const why = (error.cause && (error.cause.code || error.cause.message)) || error.name;
    throw new Failure(`the image description service cannot be reached (${why})`);
  }
  const said = parts.map((p) => (typeof p.text === 'string' ? p.text : '')).join('').trim();
  if (!said) throw new Failure('Gemini answered without a description');
  process.stdout.write(said + '\n');
}

async function main(argv) {
  if (argv[0] === '--describe-image') {
    if (argv.length !== 2) throw new Failure('usage: tts.js --describe-image IMAGE.png');
    return describeImage(argv[1]);
  }
  const flags = argv.filter((a) => a.startsWith('--'));
  const positional = argv.filter((a) => !a.startsWith('--'));
  if (!flags.includes('--gemini') || positional.length !== 2) {
    throw new Failure('usage: tts.js TEXT_FILE OUT_WAV --gemini [--play]');
  }
  const [textFile, outWav] = positional;
  const key = process.env.GOOGLE_API_KEY || '';
  if (!key) throw new Failure('no GOOGLE_API_KEY');
  let text;
  try {
    text = fs.readFileSync(textFile, 'utf8');
  } catch (e) {
    throw new Failure(`cannot read the text file: ${e.message}`);
  }
  if (!text.trim()) throw new Failure('the text file holds nothing to speak');
  const voice = process.env.TTS_VOICE || 'Kore';

  try {
    const { pcm, rate } = await askGemini(text, voice, key);
    replaceWith(outWav, (tmp) => fs.writeFileSync(tmp, wavFile(pcm, rate), { mode: 0o600 }));
  } catch (error) {
    if (!unreachable(error)) throw error;
    const why = (error.cause && (error.cause.code || error.cause.message)) || error.name;
    console.error(`Gemini service unreachable (${why}); speaking with espeak-ng`);
    speakWithEspeak(textFile, voice, outWav);
  }
  if (flags.includes('--play')) play(outWav);
}

// A stop asked for by signal ends the run as a failure would: the
// temporary file of a write in progress is removed first (writes run to
// their end before a signal is handled), none exists between them.
for (const stop of ['SIGTERM', 'SIGHUP', 'SIGINT']) {
  process.on(stop, () => process.exit(128 + os.constants.signals[stop]));
}

main(process.argv.slice(2)).then(
  () => process.exit(0),
  (error) => {
    const key = process.env.GOOGLE_API_KEY || '';
    const message = error instanceof Failure ? error.message : `unexpected error: ${error && error.message}`;
    console.error(redact(message, key));
    process.exit(1);
  });
