#!/bin/sh
# A minimal worker: shows what the host hands to every worker it runs.
echo "worker: started in $(pwd)"
for name in CONFIG_FILE MARKET_SERVER WALLET_SERVER WALLET_CONFIG_FILE MESSAGE_SERVER \
            LOG_SERVER LOG_TOKEN RUNNER_SERVER; do
  eval "value=\${$name-}"
  if [ -n "$value" ]; then
    if [ "$name" = LOG_TOKEN ]; then value="******"; fi
    echo "worker: $name=$value"
  else
    echo "worker: $name is not set"
  fi
done
echo "worker: done"
