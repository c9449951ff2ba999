/*
 * Turns a finished recording into text by one run of an external program. create() fixes the
 * program's path, while the model's path is worked out afresh for each transcription. transcribe()
 * puts a WAV header before the samples, writes both to a temporary file, runs the program on it
 * and sorts the outcome into text, empty text or an EngineError. transcribeInBackground() moves
 * that blocking call onto the given queue and posts its result to the main queue.
 */
#include "dictation/model/whisper_recognizer.h"

#include "core/files.h"
#include "core/ids.h"
#include "core/text.h"
#include "dictation/model/printed_error.h"
#include "dictation/model/whisper_model.h"
#include "platform/captured_run.h"
#include "platform/dispatch.h"
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace murla::dictation {

namespace {

constexpr const char* kProgram = "whisper-cli";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// stat follows links, so a link to a file counts. The execute bit is not looked at.
bool isFileEntry(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Least significant byte first, as WAV fields need: 16000 (0x3E80) in four bytes becomes 80 3E 00
// 00.
void putLE(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The last `count` lines of `text` that are not empty, joined with "\n".
std::string lastLines(const std::string& text, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // The min turns "not found" into the text's size, so a last line without a newline is kept; at
  // then lands one past the size, which ends the loop.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // With seven lines and a count of 5 this starts at index 2; with fewer lines than the count it
  // keeps them all.
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) out += (i > from ? "\n" : "") + lines[i];
  return out;
}


}  // namespace

std::string EngineError::description() const {
  switch (kind) {
    case Kind::binaryNotFound: return "binaryNotFound(" + quotedPayload(text) + ")";
    case Kind::modelMissing: return "modelMissing(" + quotedPayload(text) + ")";
    case Kind::writeFailed: return "writeFailed(" + quotedPayload(text) + ")";
    case Kind::processFailed: return "processFailed(" + std::to_string(status) + ", " + quotedPayload(text) + ")";
    case Kind::launchFailed: return "launchFailed(" + quotedPayload(text) + ")";
    case Kind::timedOut: return "timed out after " + std::to_string(status) + "s";
  }
  return text;
}

std::vector<std::string> WhisperCppRecognizer::candidatePaths() {
  const std::string pinned = env("TTS_WHISPER_CLI");
  // A pinned path is the whole list, so a wrong one ends in binaryNotFound instead of quietly
  // running another copy.
  if (!pinned.empty()) return {pinned};
  std::vector<std::string> out;
  auto add = [&](const std::string& folder) {
    if (folder.empty()) return;
    std::string path = folder + (folder.back() == '/' ? "" : "/") + kProgram;
    // A folder met twice keeps its first, higher place: /usr/local/bin in PATH adds nothing new.
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  if (auto resources = platform::resourcesDir()) add(*resources + "/whisper");
  add("/usr/local/bin");
  add(platform::homeDir() + "/.local/bin");
  const std::string path = env("PATH");
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find(':', at), path.size());
    const std::string folder = path.substr(at, end - at);
    if (!folder.empty() && folder.front() == '/') add(folder);  // relative PATH entries are not trusted
    at = end + 1;
  }
  return out;
}

std::optional<std::string> WhisperCppRecognizer::programPath() {
  for (const std::string& path : candidatePaths())
    if (isFileEntry(path)) return path;
  return std::nullopt;
}

std::unique_ptr<WhisperCppRecognizer> WhisperCppRecognizer::create(EngineError* error, std::chrono::seconds timeLimit) {
  // The constructor is private, which std::make_unique could not call, hence the plain new.
  if (auto path = programPath())
    return std::unique_ptr<WhisperCppRecognizer>(new WhisperCppRecognizer(*path, timeLimit));
  const std::vector<std::string> candidates = candidatePaths();
  if (error) {
    std::string joined;
    for (std::size_t i = 0; i < candidates.size(); ++i) joined += (i ? ":" : "") + candidates[i];
    *error = EngineError{EngineError::Kind::binaryNotFound, joined, 0};
  }
  return nullptr;
}

std::string WhisperCppRecognizer::modelPath() {
  const std::string pinned = env("TTS_WHISPER_MODEL");
  if (!pinned.empty()) return pinned;
  return platform::homeDir() + "/.claude/tts/models/" + std::string(WhisperModel::kFileName);
}

// Stricter than the program's check: only a regular file, or a link to one, counts. The content is
// not examined here.
bool WhisperCppRecognizer::hasModel() {
  struct stat st {};
  return ::stat(modelPath().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> WhisperCppRecognizer::wavHeader(std::uint64_t pcmBytes) {
  // The RIFF size field holds pcmBytes + 36 in 32 bits, so anything above 4294967259 bytes would
  // wrap around.
  if (pcmBytes > std::numeric_limits<std::uint32_t>::max() - 36) return std::nullopt;
  const auto size = static_cast<std::uint32_t>(pcmBytes);
  std::string out;
  out += "RIFF";
  // This size counts what follows its own field: the 44-byte header less its first 8 bytes, plus
  // the audio. For 3200 bytes of audio it is 3236.
  putLE(out, size + 36, 4);
  out += "WAVEfmt ";
  putLE(out, 16, 4);
  putLE(out, 1, 2);      // integer PCM
  putLE(out, 1, 2);      // one channel
  putLE(out, 16000, 4);  // samples per second
  putLE(out, 32000, 4);  // bytes per second
  putLE(out, 2, 2);      // block align
  putLE(out, 16, 2);     // bits per sample
  out += "data";
  putLE(out, size, 4);
  return out;
}

std::optional<std::string> WhisperCppRecognizer::wavData(std::string_view pcm) {
  std::optional<std::string> out = wavHeader(pcm.size());
  if (out) out->append(pcm);
  return out;
}

Transcription WhisperCppRecognizer::transcribe(std::string_view pcm, const std::optional<std::string>& language) {
  auto failed = [](EngineError::Kind kind, std::string text, int status = 0) {
    return Transcription{{}, EngineError{kind, std::move(text), status}};
  };
  // Comes before the model check, so a very short recording gives empty text and no error even
  // when the model is missing.
  if (pcm.size() < kMinimumPcmBytes) return {};
  const std::string model = modelPath();
  if (!hasModel()) return failed(EngineError::Kind::modelMissing, model);
  const std::optional<std::string> wav = wavData(pcm);
  if (!wav) return failed(EngineError::Kind::writeFailed, "the recording is too long for one WAV file");

  // The recording is the user's voice: readable by the user alone, made
  // exclusively so nothing already there (a link) is written through.
  const std::string temp = platform::tempDir() + "murla-stt-" + ids::uuid() + ".wav";
  if (Status written = files::createNew(temp, *wav, 0600); !written)
    return failed(EngineError::Kind::writeFailed, written.message());
  // Declared only once createNew has succeeded, so a file that already had this name is not
  // unlinked. From here on each return removes the recording; temp is declared earlier and so
  // outlives the reference held here.
  struct Removal {
    const std::string& path;
    ~Removal() { ::unlink(path.c_str()); }
  } removal{temp};

  const std::string lang = language && !language->empty() ? *language : "en";
  platform::CaptureOptions options;
  options.timeout = static_cast<double>(timeLimit_.count());
  // -nt leaves out the timestamps and -np the tool's own messages, so that the output can be taken
  // as the spoken text.
  const platform::CapturedRun run =
      platform::runCapturingOutput(binaryPath_, {"-m", model, "-f", temp, "-l", lang, "-nt", "-np"}, options);
  // The order matters: a run that never started has no status to judge, and a run ended at the
  // limit must be told as timedOut before its status or signal could make it a processFailed.
  if (!run.launched()) return failed(EngineError::Kind::launchFailed, run.launchError);
  if (run.timedOut) return failed(EngineError::Kind::timedOut, {}, static_cast<int>(timeLimit_.count()));
  if (!run.signalled && run.status == 0) {
    // Output that is not valid UTF-8 is treated like silence: empty text, no error.
    if (!text::isValidUtf8(run.output)) return {};
    return Transcription{text::trimWhitespaceAndNewlines(run.output), std::nullopt};
  }
  // Unreadable error output is dropped, but the failure is still reported with its status.
  const std::string errors = text::isValidUtf8(run.errors) ? run.errors : std::string();
  return failed(EngineError::Kind::processFailed, lastLines(errors, 5), run.status);
}

void transcribeInBackground(platform::SerialQueue& queue, std::shared_ptr<SpeechRecognizer> recognizer,
                            std::string pcm, std::function<void(Transcription)> done) {
  // The job owns the recogniser and the audio, so the caller may let go of both at once. No
  // language is passed, which transcribe() takes as "en".
  queue.async([recognizer = std::move(recognizer), pcm = std::move(pcm), done = std::move(done)] {
    Transcription result = recognizer->transcribe(pcm, std::nullopt);
    platform::postMain([done, result = std::move(result)] {
      if (done) done(result);
    });
  });
}

}  // namespace murla::dictation
