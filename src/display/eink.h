// The e-ink controller's framebuffer: mapping, refresh requests, the dirty
// rectangle, drawing primitives and the screen message call.
//
// Plain functions over file-local state. While the framebuffer is closed every
// call but eink_init returns at once without any effect.
#pragma once

#include <cstdint>

#include "display/eink_requests.h"

// Opens and maps /dev/fb0, starts the text console on a white screen and asks
// for a full refresh. 0 when open; -1 open failed, -2 query failed, -3 map failed.
int eink_init();
// Unmaps and closes. 1 when closed; -1 when nothing was open.
int eink_deinit();
// Non-zero: full refresh. 0: refresh the dirty rectangle (top edge aligned down
// to a multiple of 4). Either way the dirty rectangle is emptied.
void eink_update(int full);
// Refresh one rectangle; refused with "over flow" past the right or bottom edge.
void eink_update_area(int x, int y, int w, int h);
void eink_update_area_DU_mode(int x, int y, int w, int h);
void eink_update_area_lut(int x, int y, int w, int h, int lut);
void auto_lut_enable(int enable);
// Screen size in pixels; 0 while closed.
int get_screen_width();
int get_screen_height();

// printf-like screen message at the text cursor; refreshes the band it touched.
void epd_display(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Drawing primitives. Points are (column, row).
void eink_drawpixel(int x, int y, uint16_t value);
int eink_set_rect(int x, int y, int w, int h, uint16_t value);
void draw_rect(unsigned x, unsigned y, unsigned w, unsigned h, uint16_t value);
void eink_drawarea(int x, int y, int w, int h, const uint16_t* data);
void eink_drawarea_ex(int x, int y, int w, int h, const uint16_t* data);
void eink_con_area(int x, int y, int w, int h);
void eink_set_screen(uint16_t value);
int eink_mask(uint32_t level);
