// VORN_PATIENCE, the scale a slow builder gives every test's patience:
// each value a builder may set, and what a typo makes of it.
#include "stall.hpp"

#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Scale {
	const char *value; // nullptr: unset
	int seconds;
	int ms;
};

const Scale scales[] = {
        {nullptr, 10, 10000}, {"1", 10, 10000},
        {"3", 10, 30000},     {"20", 2, 40000},
        {"0", 10, 10000},     {"-4", 10, 10000},
        {"slow", 10, 10000},  {"99999999999999999999", 10, INT_MAX},
};

TEST(Patience, ScalesAsVornPatienceSays)
{
	const char *before = getenv("VORN_PATIENCE");
	const std::string kept = before == nullptr ? "" : before;
	for (const Scale &s : scales) {
		if (s.value == nullptr)
			unsetenv("VORN_PATIENCE");
		else
			setenv("VORN_PATIENCE", s.value, 1);
		EXPECT_EQ(patience_ms(s.seconds), s.ms)
		        << "VORN_PATIENCE=" << (s.value ? s.value : "(unset)")
		        << ", " << s.seconds << " s";
	}
	if (before == nullptr)
		unsetenv("VORN_PATIENCE");
	else
		setenv("VORN_PATIENCE", kept.c_str(), 1);
}

} // namespace
