// The e-ink controller's requests, sent with ioctl on the framebuffer
// descriptor, and what each one carries. The program, the fake driver, the
// board's frame tap and the tools that read what the program asked for all
// take them from here, so this header depends on nothing.
#pragma once

constexpr unsigned long EINK_REQ_INIT = 100;
constexpr unsigned long EINK_REQ_FULL_REFRESH = 259;
constexpr unsigned long EINK_REQ_AREA_REFRESH = 260;
constexpr unsigned long EINK_REQ_AREA_REFRESH_DU = 261;
constexpr unsigned long EINK_REQ_AREA_REFRESH_LUT = 146;
constexpr unsigned long EINK_REQ_AUTO_LUT_ON = 144;
constexpr unsigned long EINK_REQ_AUTO_LUT_OFF = 145;

// A refresh makes the panel show the framebuffer, or a rectangle of it.
constexpr bool eink_is_refresh(unsigned long request) {
    return request == EINK_REQ_FULL_REFRESH || request == EINK_REQ_AREA_REFRESH ||
           request == EINK_REQ_AREA_REFRESH_DU || request == EINK_REQ_AREA_REFRESH_LUT;
}

// An area refresh points at a record of int32 fields: x, y, w, h, and the
// lut for EINK_REQ_AREA_REFRESH_LUT. 0 for every other request, whose
// argument is a plain integer.
constexpr int eink_area_fields(unsigned long request) {
    if (request == EINK_REQ_AREA_REFRESH_LUT) return 5;
    if (request == EINK_REQ_AREA_REFRESH || request == EINK_REQ_AREA_REFRESH_DU) return 4;
    return 0;
}
