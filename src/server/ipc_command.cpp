#include "server/ipc_command.h"

#include "base/utf8.h"

namespace orvane::server {

bool IPCCommandReader::Add(std::string_view bytes) {
    received_.append(bytes.substr(0, Room()));
    return received_.find('\n') != std::string::npos || received_.size() >= kMaxBytes;
}

IPCCommand IPCCommandReader::Command() const {
    std::string_view line = received_;
    if (size_t newline = line.find('\n'); newline != std::string_view::npos) line = line.substr(0, newline);
    const std::string command = base::TrimSpace(line);
    if (command == "down") return IPCCommand::kDown;
    if (command == "up") return IPCCommand::kUp;
    if (command == "cancel") return IPCCommand::kCancel;
    return IPCCommand::kNone;
}

}  // namespace orvane::server
