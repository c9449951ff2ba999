#pragma once
#include "dictation/model/dm.h"
