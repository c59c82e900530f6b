// The built-in 12 x 22 console font (GPL-2.0 data, see font_sun12-22.cpp).
#pragma once

#include "display/display.h"

extern const font_desc font_sun_12x22;
