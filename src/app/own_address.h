// What the sharing side tells a viewer to type: chosen from the addresses the listening server actually serves.
// The machine's name is shown only where it leads to served addresses: a name that resolves to loopback alone (as
// a Debian host name does through /etc/hosts) reaches nothing from another machine, so the first served address
// that is not loopback is shown instead.
#pragma once

#include <string>
#include <vector>

// One listening socket of the server.
struct KytOwnListener {
    std::string address; // numeric IPv4 or IPv6 text
    int port = 0;
};

struct KytOwnAddress {
    std::string id;   // the Source ID: the name or the address, with ":port" when the port is not the default
    std::string host; // an address a viewer can connect to, from this machine and, unless loopback, from another
    int port = 0;     // the port served at `host`; 0 when the server listens nowhere
    bool usable() const { return port > 0 && !host.empty(); }
};

// True for 127.0.0.0/8 and ::1.
bool KytOwnAddress_IsLoopback(const std::string& address);

// `name` is the machine's name, `nameAddresses` what it resolves to here (empty when it does not), `defaultPort`
// the port a viewer assumes when none is typed. The host is the first served address that is not loopback (else
// the first served one); the id is the name when every address it resolves to is served on that port and one of
// them is not loopback, else the host.
KytOwnAddress KytOwnAddress_Choose(const std::vector<KytOwnListener>& listeners, const std::string& name,
                                   const std::vector<std::string>& nameAddresses, int defaultPort);

// The numeric addresses `name` resolves to on this machine (IPv4 and IPv6, each once), empty when it does not.
std::vector<std::string> KytOwnAddress_Resolve(const std::string& name);
