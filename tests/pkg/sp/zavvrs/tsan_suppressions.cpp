// ThreadSanitizer's suppressions for the GNSS tests, whose VRS links run over MQTT: the MQTT
// client libraries are not built with it, so their reference counts and frees look like races.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpaho-mqttpp3.so\n"
         "race:libpaho-mqtt3as.so\n";
}
