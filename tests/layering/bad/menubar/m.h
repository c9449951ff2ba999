#pragma once
#include "dictation/d.h"
