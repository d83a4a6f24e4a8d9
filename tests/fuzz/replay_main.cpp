// Runs a fuzz target without libFuzzer: every file of the seed folders given
// on the command line, each of them cut at every length and with bytes
// flipped, then pseudo-random inputs from a fixed seed. The sanitizers catch
// what goes wrong; the run passes when it ends.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Run(const std::vector<uint8_t>& input)
{
    // A copy of exactly the input's size, so that a read past the end is caught.
    std::vector<uint8_t> exact(input);
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

void Mutations(const std::vector<uint8_t>& seed, std::mt19937& rng)
{
    for (size_t n = 0; n <= seed.size(); ++n)
        Run(std::vector<uint8_t>(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)));
    for (int i = 0; i < 200 && !seed.empty(); ++i) {
        std::vector<uint8_t> changed(seed);
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f)
            changed[rng() % changed.size()] = static_cast<uint8_t>(rng());
        Run(changed);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::mt19937 rng(20203);
    size_t seeds = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (!std::filesystem::is_directory(argv[i], ec))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            std::ifstream file(entry.path(), std::ios::binary);
            std::vector<uint8_t> seed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            Mutations(seed, rng);
            ++seeds;
        }
    }
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> input(rng() % 512);
        for (auto& b : input)
            b = static_cast<uint8_t>(rng());
        Run(input);
    }
    std::printf("replayed %zu seeds and 20000 generated inputs\n", seeds);
    return 0;
}
