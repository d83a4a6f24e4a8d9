"""Loopback stand-ins of the outside services and helpers for the tests (run with /usr/bin/python3 and
PYTHONPATH=<repo>/tests/support): stack (starts the services, writes the port file, serves the control port),
testca (the private test CA), zorv_wire and zorv_router (the broker router), httpsig and jwt_tokens."""
