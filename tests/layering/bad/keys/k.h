#pragma once
#include "menubar/m.h"
