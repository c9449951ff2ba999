#pragma once
// Clipboard image data (PNG, JPEG, BMP, TIFF, …) re-encoded as PNG. Any
// thread.

#include <optional>
#include <string>

namespace murla::platform {

// Nothing when the bytes cannot be decoded as an image or encoded again.
std::optional<std::string> reencodeAsPng(const std::string& imageBytes);

}  // namespace murla::platform
