#pragma once
// Adding and removing a property listener whose client data is an object of ours, passed unretained.

#include <CoreAudio/AudioHardware.h>

enum class AudioObjectListenerAction { add, remove };

template <class Client> class AudioObjectListenerUtil {
public:
    static OSStatus updateListener(AudioObjectID audioObject, const AudioObjectPropertyAddress& property,
                                   AudioObjectPropertyListenerProc callback, Client* data,
                                   AudioObjectListenerAction withAction) {
        if (withAction == AudioObjectListenerAction::remove) {
            return AudioObjectRemovePropertyListener(audioObject, &property, callback, data);
        }
        return AudioObjectAddPropertyListener(audioObject, &property, callback, data);
    }

    // The client data of a listener that we installed is never null.
    static Client& cast(void* clientData) { return *static_cast<Client*>(clientData); }
};
