// Collects the records of the logging facade (KytLogFacade_Log) while it is alive, with their levels and targets,
// for tests of modules that log through the facade. The first capture of a process registers the collecting
// logger (the facade takes one logger per process, so a test program that uses this must not register another)
// and opens the facade to every level; records outside a capture are dropped.
#pragma once

#include <string>
#include <vector>

namespace kyt_test {

struct FacadeRecord {
    int level; // KytLogFacadeLevel
    std::string target;
    std::string message;
};

class FacadeCapture {
public:
    FacadeCapture();
    ~FacadeCapture();
    FacadeCapture(const FacadeCapture&) = delete;
    FacadeCapture& operator=(const FacadeCapture&) = delete;

    std::vector<FacadeRecord> Records() const;
    // The messages in order, each "<target>: <message>" (levels other than error marked "[level n] ").
    std::vector<std::string> Lines() const;
    void Clear();
};

} // namespace kyt_test
