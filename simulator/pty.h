// A pseudo-terminal pair for serving a simulated device. The slave side is
// kept open (and raw) for the pair's whole life: without an open slave the
// master reports hang-up, and the slave's settings would be lost between
// the client's opens.
#pragma once

#include <string>

namespace lornit::sim {

class PtyPair {
public:
    PtyPair();  // throws std::runtime_error when no pty can be had
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int masterFd() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }

    // Closes the master side: to the client the device has vanished.
    void closeMaster();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// Puts a terminal into raw 8N1 mode (no echo, no translation).
void makeRaw(int fd);

}  // namespace lornit::sim
