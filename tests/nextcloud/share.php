<?php
// Test tool: makes and reads a share through Nextcloud's own share manager,
// so that a test can tell whether a share survives a rename.
//   php share.php SERVER create OWNER PATH RECIPIENT   prints the share id
//   php share.php SERVER show ID                        prints {"fileId":..,"path":..} as JSON
// PATH is relative to OWNER's files; "path" is the node's path in the owner's
// tree ("/alice/files/Docs/b.txt"). Run it as the web server's user.
declare(strict_types=1);

[$self, $server, $verb] = array_pad($argv, 3, '');
require_once $server . '/lib/base.php';

$manager = \OCP\Server::get(\OCP\Share\IManager::class);
$rootFolder = \OCP\Server::get(\OCP\Files\IRootFolder::class);
if ($verb === 'create') {
	[, , , $owner, $path, $recipient] = $argv;
	$node = $rootFolder->getUserFolder($owner)->get($path);
	$share = $manager->newShare();
	$share->setNode($node)
		->setShareType(\OCP\Share\IShare::TYPE_USER)
		->setSharedWith($recipient)
		->setSharedBy($owner)
		->setShareOwner($owner)
		->setPermissions(\OCP\Constants::PERMISSION_READ);
	echo $manager->createShare($share)->getFullId(), "\n";
} elseif ($verb === 'show') {
	$share = $manager->getShareById($argv[3]);
	$node = $share->getNode();
	echo json_encode(['fileId' => $share->getNodeId(), 'path' => $node->getPath()]), "\n";
} else {
	fwrite(STDERR, "usage: share.php SERVER create OWNER PATH RECIPIENT | show ID\n");
	exit(2);
}
