# The fake Huobi ("hb-sp", "hb-uc", "hb-bc") for the connector's tests and the simulator.
tarnwell_fake_exchange(huobi
  SOURCES huobi/fake.cpp huobi/private.cpp huobi/registration.cpp huobi/rest.cpp
  LIBS OpenSSL::Crypto)
