// Text conversions used while the remote access records are filled. Plain
// functions over the platform's 16-bit text; no state, any thread.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// Cuts text at every separator. An empty last piece is dropped, so "1.2."
// gives {"1", "2"} and "1..2" gives {"1", "", "2"}; parts is cleared first.
void SplitString(const std::basic_string<WCHAR>& text, WCHAR separator,
                 std::vector<std::basic_string<WCHAR>>& parts);

// Reads one int the way stream extraction does: leading blanks skipped, an
// optional sign, decimal digits up to the first other character. No number
// gives 0; a number beyond the int range gives the nearest limit.
int StringToNumber(const std::basic_string<WCHAR>& text);
