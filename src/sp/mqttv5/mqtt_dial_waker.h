// Wakes the MQTT client library's receive thread, which looks whether a dial's TCP connect
// has completed only when its wait for input on the library's sockets ends (a second at most).
#pragma once

namespace sp::mqttv5 {

// Ends that wait at once: sends a byte on a connection of the library's own to a listener of
// this process, made by the first call (which waits for it, a few seconds at most). Does
// nothing when that connection could not be made.
void WakeMqttReceiver();

}  // namespace sp::mqttv5
