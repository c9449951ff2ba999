#pragma once
#include "speak/sp.h"
#include "captions/model/cm.h"
