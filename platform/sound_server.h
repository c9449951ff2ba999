#pragma once
// Whether a sound server (PulseAudio, or PipeWire through its PulseAudio
// socket) is there to talk to. It is looked for where clients find it,
// without connecting: probing through the sound library could start a
// daemon in a test's home.

namespace murla::platform {

bool soundServerReachable();

}  // namespace murla::platform
