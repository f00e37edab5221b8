#pragma once

// Glyphs of the debug text's segment font as drawn by hand, one character per font unit: '#' covered,
// '.' not. Shared by the layout test and the device test, which probes the drawn image cell by cell.

#include <string>
#include <vector>

namespace debugtexttest {

// "H0" at (0, 0): an H, a slashed zero, and the empty row below them.
// clang-format off
inline const std::vector<std::string> kShapeH0 = {
    "#..#...##...",
    "#..#..#..#..",
    "#..#..#.##..",
    "####..##.#..",
    "#..#..#..#..",
    "#..#..#..#..",
    "#..#...##...",
    "............",
};
// clang-format on

} // namespace debugtexttest
