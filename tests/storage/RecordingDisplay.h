// A stand-in for the text console's screen calls: records every message with
// the cursor it was drawn at, and moves a model cursor (one cell per
// character, a new line on '\n') so that the writer's cursor dance shows.
#pragma once

#include <string>
#include <vector>

namespace inkflash::test {

struct ScreenMessage {
    std::string text;
    int x, y;  // the cursor, in character cells, where drawing began
};

std::vector<ScreenMessage>& ScreenMessages();
// Empties the record and puts the model cursor at (x, y).
void ResetScreen(int x = 0, int y = 0);

}  // namespace inkflash::test
