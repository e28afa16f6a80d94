// Telling a service manager (systemd's Type=notify) that the proxy is ready or is stopping.
#pragma once

// Sends state ("READY=1", say) as one datagram to the Unix socket that NOTIFY_SOCKET names: a
// path, or with a leading @ a name in the abstract namespace. Returns 0 when it was sent or when
// the variable is not set (nobody asked), -1 with errno telling why when it could not be sent.
int notify_service_manager(const char* state);
