// Simulated applications: they play to the default output and follow it; the loopback device's client
// list names them and this process while they do IO there.

#include "World.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace halsim::detail {

// Keeps each simulated application tied to an output device and derives the loopback client lists
// from that. Starting, stopping or moving an application changes apps_ first, then lets setTicking
// look again at the devices concerned. Client lists are recomputed from apps_ and the IO procs
// instead of being edited in place, so updateClients has to follow such changes. Two applications
// with one bundle ID give a single entry.
std::vector<std::string> World::clientsOf(const Device& d) {
    std::vector<std::string> clients;
    auto addClient = [&](const std::string& id) {
        if (std::find(clients.begin(), clients.end(), id) == clients.end()) {
            clients.push_back(id);
        }
    };
    for (const auto& [appID, app] : apps_) {
        if (app.device == d.id) {
            addClient(app.bundleID);
        }
    }
    // This process does IO on the device either directly or through an aggregate that has it as a
    // sub-device.
    bool ownIO = !d.procs.empty();
    for (const auto& [id, other] : devices_) {
        if (other->aggregate && !other->procs.empty() &&
            std::find(other->subUIDs.begin(), other->subUIDs.end(), d.spec.uid) != other->subUIDs.end()) {
            ownIO = true;
        }
    }
    if (ownIO && !processBundleID_.empty()) {
        addClient(processBundleID_);
    }
    return clients;
}

void World::updateClients() {
    if (mirrorsServer) {
        return;
    }
    for (auto& [id, d] : devices_) {
        if (!d->spec.loopback) {
            continue;
        }
        auto clients = clientsOf(*d);
        // Listeners hear of a changed list, not of every recomputation.
        if (clients != d->clients) {
            d->clients = std::move(clients);
            notifier.changed(id, kOvrelDevicePropertyClientsDoingIO, 0, true);
        }
    }
}

// Leaves the client lists alone; setDefault and removeDevice call updateClients right after it.
void World::appsFollowDefault() {
    for (auto& [id, app] : apps_) {
        if (app.device != defaultOutput_) {
            app.device = defaultOutput_;
            if (Device* d = device(app.device)) {
                setTicking(*d);
            }
        }
    }
    // Covers the devices that applications have just left as well as the new default.
    for (auto& [id, d] : devices_) {
        setTicking(*d);
    }
}

AppID World::startApp(const std::string& bundleID, const SignalSpec& signal) {
    const AppID id = nextApp_++;
    // With no default output the application starts on device 0 and is moved once a default
    // appears.
    App app{bundleID, Signal(signal), defaultOutput_, static_cast<double>(now())};
    apps_[id] = std::move(app);
    if (Device* d = device(defaultOutput_)) {
        setTicking(*d);
    }
    updateClients();
    wake();
    return id;
}

void World::stopApp(AppID id) {
    auto it = apps_.find(id);
    if (it == apps_.end()) {
        return;
    }
    // Copied out because the erase invalidates the iterator; setTicking must then see apps_
    // without this application.
    const AudioObjectID dev = it->second.device;
    apps_.erase(it);
    if (Device* d = device(dev)) {
        setTicking(*d);
    }
    updateClients();
}

AudioObjectID World::appDevice(AppID id) {
    auto it = apps_.find(id);
    return it == apps_.end() ? 0 : it->second.device;
}

} // namespace halsim::detail
