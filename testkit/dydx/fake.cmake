# The fake dYdX: its order signatures are checked with the connector's STARK curve code.
tarnwell_fake_exchange(dydx
  SOURCES dydx/fake.cpp dydx/registration.cpp dydx/rest.cpp dydx/shapes.cpp
  LIBS exchange_dydx_stark exchange_codec)
