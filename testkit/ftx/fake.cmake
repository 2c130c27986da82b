# The fake FTX ("fx-sp", "fx-bc") on the simulator's engine.
tarnwell_fake_exchange(ftx
  SOURCES ftx/fake.cpp ftx/registration.cpp ftx/rest.cpp
  LIBS OpenSSL::Crypto ZLIB::ZLIB)
