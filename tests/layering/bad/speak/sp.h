#pragma once
#include "settings/st.h"
