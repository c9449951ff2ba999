/*
 * Brings text, a file, an image or the current selection to the speech player. Files are extracted
 * and images recognised; an image without usable text is described by a script instead, and the
 * resulting words end in spawnKokoro(). Text steps run on one serial queue, recognition on the
 * shared workers and describing on a queue of its own. The synthesizing flag goes up when an input
 * is taken on, and a failure lowers it along with a message. Each step carries the request's
 * ticket, which is how waitIdle() knows what is still running.
 */
#include "speak/speak_pipeline.h"

#include "core/ctl_locator.h"
#include "core/json.h"
#include "core/log.h"
#include "core/script_resolver.h"
#include "core/text.h"
#include "platform/dispatch.h"
#include "speak/speak_text.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace murla::speak {

namespace {

const char* kindName(SpeakInput::Kind kind) {
  switch (kind) {
    case SpeakInput::Kind::text: return "text";
    case SpeakInput::Kind::file: return "file";
    case SpeakInput::Kind::image: return "image";
    case SpeakInput::Kind::empty: break;
    case SpeakInput::Kind::refused: return "refused";
  }
  return "empty";
}

// A failed removal is ignored on purpose: it must not replace the result or the error of the
// request itself.
void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::string speak_messages::synthesisFailed(const SpeechTools& tools) {
  return speechFailureStep(tools, "read it again: `murla --speak-selection`");
}

// Owned jointly by the pipeline and the tickets, so that requests under way can finish after the
// SpeakPipeline is gone. It must live in a shared_ptr, or shared_from_this() throws.
struct SpeakPipeline::Shared : std::enable_shared_from_this<SpeakPipeline::Shared> {
  Parts parts;
  std::shared_ptr<ports::StateModel> state;
  platform::SerialQueue work{"murla.speak.selection"};
  // Apart from `work`, because a describing run can be long and would hold up the text requests
  // behind it.
  platform::SerialQueue describe{"murla.speak.describe"};
  LogPtr log = Log::shared()->child({{"class", "SpeakPipeline"}});
  std::mutex lock;
  std::condition_variable idle;
  // Guarded by `lock`; counts requests, not steps, since the steps of one request share a single
  // Ticket.
  int inFlight = 0;

  // Held by every step of one request; the request has ended when the last
  // copy goes.
  struct Ticket {
    std::shared_ptr<Shared> s;
    explicit Ticket(std::shared_ptr<Shared> shared) : s(std::move(shared)) {
      std::lock_guard g(s->lock);
      ++s->inFlight;
    }
    ~Ticket() {
      // The guard is released before the member `s` is, so the mutex still exists when it is
      // unlocked, even if this ticket is the last owner of Shared.
      std::lock_guard g(s->lock);
      if (--s->inFlight == 0) s->idle.notify_all();
    }
  };
  using TicketPtr = std::shared_ptr<Ticket>;

  TicketPtr ticket() { return std::make_shared<Ticket>(shared_from_this()); }

  // Handed to the state file's writer, which keeps their order.
  void announceSynthesizing(const TicketPtr&) { state->set(StateChange().synthesizing(true)); }
  void showError(const std::string& message, const TicketPtr&) {
    // One change carries both fields, so the flag falls together with the arrival of the message.
    state->set(StateChange().synthesizing(false).lastSpeakError(message));
  }

  // On the work queue.
  void spawnKokoro(const std::string& snippet, TicketPtr t) {
    // Only the lookup's success matters here: a throw means the script is missing, and the user is
    // told so before playback is tried.
    try {
      (void)parts.kokoroScript();
    } catch (const std::exception&) {
      showError(speak_messages::kKokoroMissing, t);
      return;
    }
    log->info("speak synthesis started", {{"input", {{"characters", text::graphemeCount(snippet)}}}});
    // The callback holds the ticket, so the request counts as running until playback lets go of
    // the callback.
    parts.playback->play(snippet, [self = shared_from_this(), t](std::optional<std::string> failure) {
      self->log->info("speak synthesis ended", {{"result", {{"ok", !failure}}}});
      if (!failure) return;
      // The engine's own line (a shell's words, naming an engine the user
      // never chose) is for the log; the user reads the step that mends it.
      self->log->warn("speak synthesis failed", {{"cause", *failure}});
      self->showError(speak_messages::synthesisFailed(self->parts.speechTools()), t);
    });
  }

  void text(const std::string& raw, TicketPtr t) {
    announceSynthesizing(t);
    // Checked before queueing, so an oversized text is not copied into a task. Exactly
    // kMaxSpeakTextBytes still passes.
    if (raw.size() > kMaxSpeakTextBytes) {
      log->warn("speak text refused", {{"input", {{"bytes", raw.size()}}}, {"cause", "over the size bound"}});
      showError(speak_messages::kTextTooLarge, t);
      return;
    }
    // The bare `this` stays valid because the ticket, captured too, owns Shared. A call from
    // speakSelection() is already on this queue and is queued again, so another request's step may
    // run in between.
    work.async([this, raw, t] {
      if (looksBinary(raw)) {
        showError(speak_messages::kNotText, t);
        return;
      }
      const std::string spoken = speakableText(raw);
      // Input that is not empty can still leave nothing to say once speakableText() has been
      // through it.
      if (spoken.empty()) {
        showError(speak_messages::kNothingToSpeak, t);
      } else {
        spawnKokoro(spoken, t);
      }
    });
  }

  void file(const std::string& path, TicketPtr t) {
    announceSynthesizing(t);
    work.async([this, path, t] {
      const ExtractedText extracted = extractText(path);
      if (const auto* error = std::get_if<SpeakExtractError>(&extracted)) {
        // An unsupported file brings its own full sentence; other errors give only a detail, which
        // needs the file name in front.
        showError(error->kind == SpeakExtractError::Kind::unsupported
                      ? error->description()
                      : "Couldn't read " + fileNameOf(path) + ": " + error->detail,
                  t);
        return;
      }
      const std::string& content = std::get<std::string>(extracted);
      // Binary content is treated as empty, so both cases end in the same "had no readable text"
      // message.
      const std::string spoken = looksBinary(content) ? std::string() : speakableText(content);
      if (spoken.empty()) {
        showError(fileNameOf(path) + " had no readable text.", t);
        return;
      }
      spawnKokoro(spoken, t);
    });
  }

  // Takes over the file: each outcome below removes it, either here or in fallbackToDescribe().
  // Callers must pass a file they can lose.
  void image(const std::string& path, TicketPtr t) {
    announceSynthesizing(t);
    platform::WorkerQueue::shared().async([self = shared_from_this(), path, t] {
      const platform::TextRecognition found = self->parts.recognize(path);
      std::string joined;
      double sum = 0;
      for (std::size_t i = 0; i < found.lines.size(); ++i) {
        if (i) joined += "\n";
        joined += found.lines[i].text;
        sum += found.lines[i].confidence;
      }
      // The plain average over the lines, so 0.9 and 0.5 give 0.7. No lines give 0 rather than a
      // division by zero.
      const double mean = found.lines.empty() ? 0.0 : sum / static_cast<double>(found.lines.size());
      // Back to the work queue, where spawnKokoro() and fallbackToDescribe() expect to run.
      self->work.async([self, path, t, outcome = found.outcome, joined, mean] {
        if (outcome == platform::TextRecognition::Outcome::engineMissing) {
          self->showError(speak_messages::kRecognitionMissing, t);
          removeQuietly(path);
        } else if (isUsable(joined, mean)) {
          self->spawnKokoro(speakableText(joined), t);
          removeQuietly(path);
        } else {
          self->fallbackToDescribe(path, t);
        }
      });
    });
  }

  // On the work queue.
  void fallbackToDescribe(const std::string& path, TicketPtr t) {
    // Raised again because another request's failure may have lowered the flag while recognition
    // ran.
    announceSynthesizing(t);
    std::string script;
    try {
      script = parts.ttsJsScript();
    } catch (const std::exception&) {
      showError(speak_messages::kTtsJsMissing, t);
      removeQuietly(path);
      return;
    }
    const std::optional<std::string> node = parts.nodeBinary();
    if (!node) {
      showError(speak_messages::kNodeMissing, t);
      removeQuietly(path);
      return;
    }
    // Script and program are settled by now, so this queue is used only for a run that can be
    // attempted.
    describe.async([self = shared_from_this(), node = *node, script, path, t] {
      const platform::CapturedRun run = self->parts.run(node, {script, kDescribeArgument, path});
      // The run has returned and its output is captured, so the image can go before the result is
      // judged, whichever way that turns out.
      removeQuietly(path);
      if (!run.launched()) {
        self->showError("Describe spawn failed: " + run.launchError, t);
        return;
      }
      // Output that is not valid UTF-8 counts as no output, and so fails the word count below.
      const std::string said = text::trimWhitespaceAndNewlines(
          text::isValidUtf8(run.output) ? run.output : std::string());
      const bool exitedZero = !run.signalled && !run.timedOut && run.status == 0;
      // A clean exit is not enough: an answer with fewer than kMinDescriptionWords words is
      // reported as a failure, not spoken.
      if (exitedZero && wordCount(said) >= kMinDescriptionWords) {
        self->work.async([self, said, t] { self->spawnKokoro(speakableText(said), t); });
        return;
      }
      std::string why =
          text::trimWhitespaceAndNewlines(text::isValidUtf8(run.errors) ? run.errors : std::string());
      // The script's own error text comes first, then the timeout, then "unknown". A run that
      // exits with 0, says too little and prints no error ends as "Couldn't describe image:
      // unknown".
      if (why.empty() && run.timedOut) why = "it took longer than a minute";
      self->showError("Couldn't describe image: " + (why.empty() ? std::string("unknown") : why), t);
    });
  }
};

SpeakPipeline::SpeakPipeline(std::shared_ptr<ports::StateModel> state, Parts parts) : shared_(std::make_shared<Shared>()) {
  // Only the parts left unset get a default, so a caller can replace some of them. `playback` has
  // none here and must be supplied, as spawnKokoro() dereferences it.
  if (!parts.resolveSelection) parts.resolveSelection = [] { return SpeakInputResolver::resolve(); };
  if (!parts.recognize) parts.recognize = &platform::recognizeText;
  if (!parts.kokoroScript) parts.kokoroScript = &ScriptResolver::kokoroScript;
  if (!parts.ttsJsScript) parts.ttsJsScript = &ScriptResolver::ttsJsScript;
  if (!parts.nodeBinary) parts.nodeBinary = [] { return CtlLocator::resolveNodeBinary(); };
  if (!parts.speechTools) parts.speechTools = [] { return speak_messages::SpeechTools::find(); };
  if (!parts.run) {
    parts.run = [](const std::string& program, const std::vector<std::string>& args) {
      return platform::runCapturingOutput(program, args);
    };
  }
  shared_->parts = std::move(parts);
  shared_->state = std::move(state);
}

// Does not wait for requests; call waitIdle() first where they must have ended.
SpeakPipeline::~SpeakPipeline() = default;

void SpeakPipeline::speakText(const std::string& text) { shared_->text(text, shared_->ticket()); }

void SpeakPipeline::speakFile(const std::string& path) { shared_->file(path, shared_->ticket()); }

void SpeakPipeline::speakImage(const std::string& path) { shared_->image(path, shared_->ticket()); }

void SpeakPipeline::speakSelection() {
  // Taken before queueing, so a waitIdle() right after this call already counts the request.
  auto t = shared_->ticket();
  shared_->work.async([self = shared_, t] {
    const auto started = std::chrono::steady_clock::now();
    // Blocks while the selection's owner answers, which is why it runs on the work queue and not
    // on the caller's thread.
    const SpeakInput input = self->parts.resolveSelection();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    self->log->info("speak input read",
                    {{"result", {{"kind", kindName(input.kind)}, {"ms", static_cast<std::int64_t>(ms.count())}}}});
    switch (input.kind) {
      case SpeakInput::Kind::text: self->text(input.value, t); break;
      case SpeakInput::Kind::file: self->file(input.value, t); break;
      case SpeakInput::Kind::image: self->image(input.value, t); break;
      case SpeakInput::Kind::empty: self->showError(speak_messages::kNothingToSpeak, t); break;
      case SpeakInput::Kind::refused: self->showError(input.value, t); break;
    }
  });
}

// For input that is already resolved: `empty` and `refused` report their message directly from the
// calling thread.
void SpeakPipeline::speak(const SpeakInput& input) {
  auto t = shared_->ticket();
  switch (input.kind) {
    case SpeakInput::Kind::text: shared_->text(input.value, t); break;
    case SpeakInput::Kind::file: shared_->file(input.value, t); break;
    case SpeakInput::Kind::image: shared_->image(input.value, t); break;
    case SpeakInput::Kind::empty: shared_->showError(speak_messages::kNothingToSpeak, t); break;
    case SpeakInput::Kind::refused: shared_->showError(input.value, t); break;
  }
}

bool SpeakPipeline::waitIdle(double seconds) {
  std::unique_lock g(shared_->lock);
  // True once no request is running, at once if there is none; false when the time runs out first.
  // The predicate also covers spurious wake-ups.
  return shared_->idle.wait_for(g, std::chrono::duration<double>(seconds), [&] { return shared_->inFlight == 0; });
}

}  // namespace murla::speak
