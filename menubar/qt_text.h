#pragma once
// Logic code keeps UTF-8 std::string; the widgets want QString.

#include <QString>

#include <string>

namespace murla::menubar {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace murla::menubar
