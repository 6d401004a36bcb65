// ThreadSanitizer's suppressions for the stream tests: the MQTT client libraries are not
// built with it, so the reference counts and frees they do look like races to it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpaho-mqttpp3.so\n"
         "race:libpaho-mqtt3as.so\n";
}
