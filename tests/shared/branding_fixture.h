// Branding archives for the tests: a ZIP made in a private folder from named
// files (a manifest, PNG images, an icon).
#pragma once

#include "support/temp_dir.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kyt_test {

// A PNG of width x height of one BGRA pixel value.
std::vector<uint8_t> SolidPng(int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a);
// A classic ICO file holding one 32-bit size x size image of one BGRA value.
std::vector<uint8_t> SolidIco(int size, uint8_t b, uint8_t g, uint8_t r, uint8_t a);

class BrandingZip {
public:
    BrandingZip();
    // Adds a file under that name (the name has no folder part).
    void Add(const std::string& name, const std::string& content);
    void Add(const std::string& name, const std::vector<uint8_t>& content);
    // Writes the ZIP and answers its path (empty on failure).
    std::string Write();

private:
    TempDir dir_;
    std::vector<std::string> files_;
};

} // namespace kyt_test
