#pragma once
// The headers the window tests (a gtest program around a Qt application)
// nearly all pull in, compiled once per test program
// (target_precompile_headers). A system header, as unit/precompiled.h is.
#pragma GCC system_header

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
