#pragma once
// The transparent overlay render against the raw PNG screenshot rate of the
// same page (target ratio 0.85).
#include <filesystem>
#include <string>

// Prints render.alpha_* lines; false when the target is missed.
bool bench_transparent(const std::string& track, int width, int height, int seconds, const std::filesystem::path& tmp);
