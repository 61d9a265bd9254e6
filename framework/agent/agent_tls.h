// Applies the agent configuration's TLS settings to a client: its CA file,
// and the explicit opt-out of peer verification for the client's endpoint
// when the configuration lists it ("tls": "allow_unverified"). Call after
// the client is bound (or rebound) to its server.
#ifndef FRAMEWORK_AGENT_AGENT_TLS_H
#define FRAMEWORK_AGENT_AGENT_TLS_H

class JSON_RESTful_Client;

void apply_agent_tls(JSON_RESTful_Client& client);

#endif
