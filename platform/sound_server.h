#pragma once
// Whether a sound server (PulseAudio, or PipeWire through its PulseAudio
// socket) is there to talk to. It is looked for where clients find it,
// without connecting: probing through the sound library could start a
// daemon in a test's home.

namespace murla::platform {

bool soundServerReachable();

// Names the sound streams this process opens: the sound server lists them as
// `name` with the icon `iconName` (Qt's own client would call itself
// "QtPulseAudio:<pid>"). The name rides on the environment the server's
// client library reads when it connects, so this runs before any thread
// exists. A name the user set for the program is kept. The programs this
// process starts do not take it.
void nameSoundStreams(const char* name, const char* iconName);
// Whether a child may keep the environment variable `entry` ("NAME=value"):
// false for the name set above.
bool childKeepsEnvironmentEntry(const char* name);

}  // namespace murla::platform
