#pragma once
#include "settings/model/sm.h"
