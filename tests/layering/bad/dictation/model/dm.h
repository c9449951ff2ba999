#pragma once
#include "menubar/model/mm.h"
