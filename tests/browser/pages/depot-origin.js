// The suite passes depot's origin in the query: ?depot=http://127.0.0.1:PORT
const DEPOT = new URLSearchParams(location.search).get('depot');
