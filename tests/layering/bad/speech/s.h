#pragma once
#include "speech/dormant/sd.h"
