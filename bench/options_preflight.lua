wrk.method = "OPTIONS"
wrk.headers["Origin"] = "http://app.example"
