// What the screen shows, as a user would see it: a part of it captured into an RGB image, and
// written out as a PNG file for people to look at.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct screen_image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;  // rows top to bottom, three bytes a pixel
    bool operator==(const screen_image &o) const {
        return width == o.width && height == o.height && rgb == o.rgb;
    }
};

// The screen inside `area` (screen coordinates, clipped to the screen); empty when it cannot be
// read.
screen_image capture_screen(RECT area);

// Pixels that are clearly red, and clearly blue: the colours of the error and information icons.
int count_red(const screen_image &img);
int count_blue(const screen_image &img);

// An uncompressed PNG: nothing to link, and the files are test artefacts only. 0 or -1.
int write_png(const std::string &path, const screen_image &img);
