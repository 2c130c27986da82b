# The fake Gate ("ga-sp", "ga-uc", "ga-bc") on the simulator's engine.
tarnwell_fake_exchange(gate
  SOURCES gate/fake.cpp gate/registration.cpp gate/rest.cpp
  LIBS OpenSSL::Crypto)
