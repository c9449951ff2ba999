#pragma once
#include "base/low.h"
#include "logic/work.h"
